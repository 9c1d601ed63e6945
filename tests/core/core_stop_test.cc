// Stopping cores through the tracked-core table: its own, those an earlier host left,
// and records that name something else.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iterator>
#include <mutex>

#include "core/core_launcher.h"
#include "core/owned_core_processes.h"
#include "core/core_terminator.h"
#include "core/pid_record.h"
#include "core/pid_record_store.h"
#include "platform/process_kill.h"
#include "platform/process_probe.h"
#include "tests/core/core_runtime_directory.h"
#include "tests/support/process_test_support.h"
#include "tests/support/syscall_failure.h"
#include "tests/support/test_support.h"

namespace talven::core {
namespace {

using namespace std::chrono_literals;
using core::OwnedCoreProcesses;
using core::RuntimeDirectory;
using talven::testing::expectPublished;
using talven::testing::launchedCore;
using talven::testing::builtProgram;
using talven::testing::ChildReport;
using talven::testing::ChildTestBody;
using talven::testing::CoreRuntimeDirectory;
using talven::testing::SystemCallFailure;
using talven::testing::LogCapture;
using talven::testing::readFile;
using talven::testing::waitUntil;

// The production collaborators, with every signal sent written down.
struct SignalRecorder {
  std::mutex mutex;
  std::vector<int> signals;
  std::function<void(int sleepIndex)> onSleep;
  int sleeps = 0;

  CoreTerminationOptions options(platform::Duration pollInterval = 100ms) {
    CoreTerminationOptions options;
    options.signalProcess = [this](const platform::ProcessHandle& process, int signal) {
      {
        std::lock_guard lock(mutex);
        signals.push_back(signal);
      }
      return process.sendSignal(signal);
    };
    options.sleep = [this](platform::Duration pause) {
      if (onSleep) onSleep(++sleeps);
      sleepForTimeInterval(pause);
    };
    options.pollInterval = pollInterval;
    return options;
  }
  std::vector<int> sent() {
    std::lock_guard lock(mutex);
    return signals;
  }
};

// A process that is not a core: the test child, waiting for a signal.
std::shared_ptr<platform::Process> startBystander() {
  auto process = std::make_shared<platform::Process>();
  process->setExecutablePath(builtProgram("talven-process-test-child"));
  process->setArguments({"pause"});
  EXPECT_FALSE(process->launch());
  return process;
}

std::string recordOf(std::int32_t pid, const std::string& executable) {
  const auto identity = currentCoreProcessIdentity(pid, executable);
  EXPECT_TRUE(identity);
  return identity ? CorePidRecord(pid, identity->startSeconds, identity->startMicroseconds).serialized() : "";
}

class CoreStopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& [key, core] : *cores) containLaunchedCoreProcess(*core.process);
  }
  std::shared_ptr<OwnedCoreProcesses> cores = std::make_shared<OwnedCoreProcesses>();
  SignalRecorder recorder;
};

TEST_F(CoreStopTest, NothingToStopIsSuccessWithoutASignal) {
  CoreRuntimeDirectory directory;
  EXPECT_TRUE(terminateCore(*cores, RuntimeDirectory::at(directory.path()), recorder.options()));
  EXPECT_EQ(terminateCore(*cores, std::nullopt, recorder.options()).error(), EINVAL);
  EXPECT_TRUE(recorder.sent().empty());
}

// The host's own cooperative core goes with one SIGTERM, through either
// entry point; its record and its table entry go with it.
TEST_F(CoreStopTest, OwnCooperativeCoreIsStoppedWithSigtermAlone) {
  for (const bool byRecord : {false, true}) {
    CoreRuntimeDirectory directory;
    directory.writeConfiguration(directory.readyConfiguration(""));
    const CoreLaunchResult launched = launchedCore(launchCore(*cores, directory.path()));
    ASSERT_TRUE(directory.waitUntilReady());
    auto process = cores->at(directory.path()).process;
    SignalRecorder signals;
    EXPECT_TRUE(byRecord ? terminateCoreRecord(*cores, RuntimeDirectory::at(directory.path()), launched.pidRecordContents,
                                                               signals.options())
                         : terminateCore(*cores, RuntimeDirectory::at(directory.path()), signals.options()));
    EXPECT_EQ(signals.sent(), std::vector<int>{kTerminationSignal});
    EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
    EXPECT_TRUE(cores->empty());
    process->waitUntilExit();
    EXPECT_EQ(process->terminationStatus(), 0);
  }
}

// A core that ignores SIGTERM is sent SIGKILL, after the re-check proves it
// is still the recorded core.
TEST_F(CoreStopTest, CoreIgnoringSigtermIsKilled) {
  CoreRuntimeDirectory directory;
  directory.writeConfiguration(directory.readyConfiguration("on_sigterm: ignore"));
  const CoreLaunchResult launched = launchedCore(launchCore(*cores, directory.path()));
  ASSERT_TRUE(directory.waitUntilReady());
  auto process = cores->at(directory.path()).process;
  EXPECT_TRUE(terminateCoreRecord(*cores, RuntimeDirectory::at(directory.path()), launched.pidRecordContents,
                                                 recorder.options(5ms)));
  EXPECT_EQ(recorder.sent(), (std::vector<int>{kTerminationSignal, kKillSignal}));
  process->waitUntilExit();
  EXPECT_EQ(process->terminationStatus(), kKillSignal);
  EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
}

// A host that is gone (its table with it) left a running core and its
// record: a new host with an empty table stops that core through the record.
TEST_F(CoreStopTest, NewHostStopsTheCoreAnEarlierHostLeft) {
  CoreRuntimeDirectory directory;
  directory.writeConfiguration(directory.readyConfiguration("stdout: \"up\\n\"\n"));
  std::int32_t pid = 0;
  {
    auto earlierHost = std::make_shared<OwnedCoreProcesses>();
    pid = launchedCore(launchCore(*earlierHost, directory.path())).pid;
    ASSERT_TRUE(directory.waitUntilReady());
  }  // the earlier host's table is gone; its core runs on
  ASSERT_TRUE(platform::isProcessAlive(pid));
  EXPECT_TRUE(terminateCore(*cores, RuntimeDirectory::at(directory.path()), recorder.options()));
  EXPECT_EQ(recorder.sent(), std::vector<int>{kTerminationSignal});
  EXPECT_TRUE(waitUntil([&] { return !platform::isProcessAlive(pid); }));
  EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
}

// A record of an earlier run whose process exited long ago is removed
// without any signal.
TEST_F(CoreStopTest, RecordOfAnExitedCoreIsRemovedWithoutASignal) {
  CoreRuntimeDirectory directory;
  auto core = directory.startCore();
  ASSERT_TRUE(core);
  const std::string record = recordOf(core->processIdentifier(), directory.executable());
  expectPublished(writePidRecordAtomically(record, directory.recordLocation()));
  core->terminate();
  core->waitUntilExit();
  LogCapture log;
  EXPECT_TRUE(terminateCoreRecord(*cores, RuntimeDirectory::at(directory.path()), record, recorder.options()));
  EXPECT_TRUE(recorder.sent().empty());
  EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
  EXPECT_TRUE(log.lines().empty());
}

// A record whose pid now belongs to an unrelated live process with another
// start time never leads to a signal; the record stays and the identity line
// is logged. The live process may even be a core of this very directory.
TEST_F(CoreStopTest, RecordNamingAnUnrelatedLiveProcessIsNeverSignalled) {
  for (const bool sameExecutable : {false, true}) {
    CoreRuntimeDirectory directory;
    auto live = sameExecutable ? directory.startCore() : startBystander();
    ASSERT_TRUE(live);
    const auto start = platform::processStartTime(live->processIdentifier());
    ASSERT_TRUE(start);
    const std::string record =
        CorePidRecord(live->processIdentifier(), start->startSeconds + 1, start->startMicroseconds).serialized();
    expectPublished(writePidRecordAtomically(record, directory.recordLocation()));
    LogCapture log;
    SignalRecorder signals;
    EXPECT_EQ(terminateCore(*cores, RuntimeDirectory::at(directory.path()), signals.options()).error(), EPERM);
    EXPECT_TRUE(signals.sent().empty());
    EXPECT_EQ(readFile(directory.pidRecord()), record);
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"[AppDelegate] VeyraCore identity could not be confirmed; preserving PID file"});
    EXPECT_TRUE(live->isRunning());
    live->sendSignal(kKillSignal);
    live->waitUntilExit();
  }
}

// A legacy record (a pid alone) is never signalled: kept while its process
// lives, removed once it is gone.
TEST_F(CoreStopTest, LegacyRecordIsKeptForALiveProcessAndRemovedForADeadOne) {
  for (const bool alive : {true, false}) {
    CoreRuntimeDirectory directory;
    auto bystander = startBystander();
    const std::string legacy = std::to_string(bystander->processIdentifier()) + "\n";
    talven::testing::writeFile(directory.pidRecord(), legacy);
    if (!alive) {
      bystander->terminate();
      bystander->waitUntilExit();
    }
    LogCapture log;
    const auto result = terminateCore(*cores, RuntimeDirectory::at(directory.path()), recorder.options());
    EXPECT_EQ(static_cast<bool>(result), !alive);
    if (alive) {
      EXPECT_EQ(result.error(), EPERM);
    }
    EXPECT_TRUE(recorder.sent().empty());
    if (alive) {
      EXPECT_EQ(readFile(directory.pidRecord()), legacy);
      EXPECT_EQ(log.lines(), std::vector<std::string>{
                                 "[AppDelegate] Legacy VeyraCore PID state has no process generation; preserving it"});
      bystander->terminate();
      bystander->waitUntilExit();
    } else {
      EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

// A record replaced by a newer one while the ladder waits stops the ladder
// before SIGKILL, and the newer record survives. Without a tracked child the
// stop fails; with one, the host's own child is still contained.
TEST_F(CoreStopTest, RecordReplacedDuringTheLadderStopsItBeforeSigkill) {
  for (const bool tracked : {false, true}) {
    CoreRuntimeDirectory directory;
    directory.writeConfiguration(directory.readyConfiguration("on_sigterm: ignore"));
    std::shared_ptr<platform::Process> core;
    std::string record;
    if (tracked) {
      record = launchedCore(launchCore(*cores, directory.path())).pidRecordContents;
      core = cores->at(directory.path()).process;
    } else {
      core = directory.startCore();
      ASSERT_TRUE(core);
      record = recordOf(core->processIdentifier(), directory.executable());
      expectPublished(writePidRecordAtomically(record, directory.recordLocation()));
    }
    ASSERT_TRUE(directory.waitUntilReady());
    const std::string newer = "v2 812 17 0\n";
    SignalRecorder signals;
    signals.onSleep = [&](int sleep) {
      if (sleep != 5) return;
      ASSERT_TRUE(removePidFileIfMatching(directory.recordLocation(), record));
      expectPublished(writePidRecordAtomically(newer, directory.recordLocation()));
    };
    LogCapture log;
    EXPECT_EQ(static_cast<bool>(
                  terminateCoreRecord(*cores, RuntimeDirectory::at(directory.path()), record, signals.options(5ms))),
              tracked);
    EXPECT_EQ(signals.sent(), std::vector<int>{kTerminationSignal});
    EXPECT_EQ(readFile(directory.pidRecord()), newer);
    EXPECT_TRUE(log.contains("[AppDelegate] VeyraCore ownership changed before SIGKILL; preserving PID file"));
    if (tracked) {
      EXPECT_FALSE(core->isRunning());  // contained through its own pidfd
      EXPECT_TRUE(cores->empty());
    } else {
      EXPECT_TRUE(core->isRunning());
      core->sendSignal(kKillSignal);
      core->waitUntilExit();
    }
  }
}

// Records that cannot be acted upon are kept, each with its line, and no
// signal is sent.
TEST_F(CoreStopTest, UnusableRecordsAreKeptWithTheirLine) {
  const struct {
    std::string contents;
    std::string line;
  } cases[] = {
      {"", "[AppDelegate] VeyraCore PID file is unreadable; preserving it"},
      {std::string(129, '1'), "[AppDelegate] VeyraCore PID file is unreadable; preserving it"},
      {"v2 812 17 0", "[AppDelegate] VeyraCore PID file is invalid; preserving it"},
      {"0812\n", "[AppDelegate] VeyraCore PID file is invalid; preserving it"},
  };
  for (const auto& c : cases) {
    CoreRuntimeDirectory directory;
    talven::testing::writeFile(directory.pidRecord(), c.contents);
    LogCapture log;
    EXPECT_EQ(terminateCore(*cores, RuntimeDirectory::at(directory.path()), recorder.options()).error(), EIO);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(readFile(directory.pidRecord()), c.contents);
  }
  EXPECT_TRUE(recorder.sent().empty());
}

// terminateOwnedCoreRecord: a text that is not a record fails at once and
// silently; a record that the file no longer holds, with no tracked child,
// fails with its line and leaves the file alone.
TEST_F(CoreStopTest, StopByRecordRefusesTextsThatAreNotTheRecordOnDisk) {
  CoreRuntimeDirectory directory;
  const std::string onDisk = "v2 812 17 0\n";
  expectPublished(writePidRecordAtomically(onDisk, directory.recordLocation()));
  LogCapture log;
  for (const char* notARecord : {"v2 812 17 0", ""}) {
    EXPECT_EQ(terminateCoreRecord(*cores, RuntimeDirectory::at(directory.path()), notARecord, recorder.options()).error(),
              EINVAL);
  }
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(
      terminateCoreRecord(*cores, RuntimeDirectory::at(directory.path()), "v2 813 17 0\n", recorder.options()).error(),
      ESTALE);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[AppDelegate] VeyraCore PID record changed before termination"});
  EXPECT_EQ(readFile(directory.pidRecord()), onDisk);
  EXPECT_TRUE(recorder.sent().empty());
}

// The tracked child without a usable record of its own: a missing record
// file, an unreadable one, or one that names another core. The child is
// contained; a foreign record is left untouched.
TEST_F(CoreStopTest, TrackedChildWithoutItsRecordIsContained) {
  const struct {
    std::function<void(const CoreRuntimeDirectory&, const std::string&)> change;
    std::string expectedFile;  // "<none>" when no entry should remain
    std::vector<std::string> lines;
  } cases[] = {
      {[](const CoreRuntimeDirectory& d, const std::string& record) {
         ASSERT_TRUE(removePidFileIfMatching(d.recordLocation(), record));
       },
       "<none>", {}},
      {[](const CoreRuntimeDirectory& d, const std::string& record) {
         ASSERT_TRUE(removePidFileIfMatching(d.recordLocation(), record));
         talven::testing::writeFile(d.pidRecord(), "");
       },
       "", {}},
      {[](const CoreRuntimeDirectory& d, const std::string& record) {
         ASSERT_TRUE(removePidFileIfMatching(d.recordLocation(), record));
         expectPublished(writePidRecordAtomically("v2 812 17 0\n", d.recordLocation()));
       },
       "v2 812 17 0\n", {"[AppDelegate] VeyraCore PID record conflicts with the tracked direct child"}},
  };
  for (const auto& c : cases) {
    CoreRuntimeDirectory directory;
    const CoreLaunchResult launched = launchedCore(launchCore(*cores, directory.path()));
    auto process = cores->at(directory.path()).process;
    c.change(directory, launched.pidRecordContents);
    LogCapture log;
    EXPECT_TRUE(terminateCore(*cores, RuntimeDirectory::at(directory.path()), recorder.options()));
    EXPECT_FALSE(process->isRunning());
    EXPECT_TRUE(cores->empty());
    EXPECT_EQ(log.lines(), c.lines);
    if (c.expectedFile == "<none>") {
      EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
    } else {
      EXPECT_EQ(readFile(directory.pidRecord()), c.expectedFile);
    }
  }
  EXPECT_TRUE(recorder.sent().empty());  // contained through the child's own handle
}


// A directory that another user could write into, with "VeyraCore" linked to
// an unrelated program and a record holding that program's live process:
// the record proves nothing, so nothing is signalled and the process lives.
// Only a record and directory that the effective user alone (or its own
// private group) can change are believed; a link to a real core in such a
// directory keeps working.
TEST_F(CoreStopTest, PlantedRecordNeverLeadsToASignal) {
  constexpr std::uint32_t kOtherUser = 65534;
  const bool root = ::geteuid() == 0;
  constexpr gid_t kOtherGroup = 65534;  // not root's own group
  const struct {
    const char* name;
    mode_t directoryMode;
    mode_t recordMode;
    bool otherGroupOwnsDirectory;
    bool otherGroupOwnsRecord;
    bool otherUserOwnsDirectory;
    bool otherUserOwnsRecord;
    bool trusted;
  } cases[] = {
      {"shared folder 1777", 01777, 0600, false, false, false, false, false},
      {"folder writable by others", 0777, 0600, false, false, false, false, false},
      {"folder writable by another group", 0775, 0600, true, false, false, false, false},
      {"record writable by others", 0700, 0606, false, false, false, false, false},
      {"record writable by another group", 0700, 0620, false, true, false, false, false},
      {"folder of another user", 0755, 0600, false, false, true, false, false},
      {"record of another user", 0700, 0644, false, false, false, true, false},
      {"private group's folder, as umask 002 leaves it", 0775, 0600, false, false, false, false, true},
      {"private group's record", 0770, 0660, false, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool needsRoot = c.otherUserOwnsDirectory || c.otherUserOwnsRecord ||
                           c.otherGroupOwnsDirectory || c.otherGroupOwnsRecord;
    if (needsRoot && !root) {
      // Printed apart from the test runner's own skip marker: the other rows ran.
      std::cout << "row not run without root (another owner): " << c.name << "\n";
      continue;
    }
    talven::testing::TemporaryDirectory scratch;
    const std::string directory = scratch.file("shared");
    ASSERT_EQ(::mkdir(directory.c_str(), 0700), 0);
    auto bystander = startBystander();
    ASSERT_TRUE(bystander);
    const std::string program = builtProgram("talven-process-test-child");
    ASSERT_EQ(::symlink(program.c_str(), (directory + "/VeyraCore").c_str()), 0);
    const std::string record = recordOf(bystander->processIdentifier(), directory + "/VeyraCore");
    const std::string recordPath = directory + "/VeyraCore.pid";
    talven::testing::writeFile(recordPath, record);
    ASSERT_EQ(::chmod(recordPath.c_str(), c.recordMode), 0);
    ASSERT_EQ(::chmod(directory.c_str(), c.directoryMode), 0);
    if (c.otherGroupOwnsDirectory) {
      ASSERT_EQ(::chown(directory.c_str(), -1, kOtherGroup), 0);
    }
    if (c.otherGroupOwnsRecord) {
      ASSERT_EQ(::chown(recordPath.c_str(), -1, kOtherGroup), 0);
    }
    if (c.otherUserOwnsDirectory) {
      ASSERT_EQ(::chown(directory.c_str(), kOtherUser, -1), 0);
    }
    if (c.otherUserOwnsRecord) {
      ASSERT_EQ(::chown(recordPath.c_str(), kOtherUser, -1), 0);
    }

    LogCapture log;
    SignalRecorder signals;
    const bool stopped = static_cast<bool>(terminateCore(*cores, RuntimeDirectory::at(directory), signals.options(10ms)));
    if (c.trusted) {
      // Believed: the process the record names is stopped like a core.
      EXPECT_TRUE(stopped);
      EXPECT_EQ(signals.sent(), std::vector<int>{kTerminationSignal});
    } else {
      EXPECT_FALSE(stopped);
      EXPECT_TRUE(signals.sent().empty());
      EXPECT_EQ(log.lines(), std::vector<std::string>{
                                 "[AppDelegate] VeyraCore identity could not be confirmed; preserving PID file"});
      EXPECT_EQ(readFile(recordPath), record);
      EXPECT_TRUE(bystander->isRunning());
      EXPECT_TRUE(platform::isProcessAlive(bystander->processIdentifier()));
    }
    bystander->sendSignal(kKillSignal);
    bystander->waitUntilExit();
    ::chown(directory.c_str(), ::geteuid(), -1);
    ::chmod(directory.c_str(), 0700);
  }
}

// A "VeyraCore" that is a link to a real core elsewhere, in a directory of
// the user's own: launched, recorded and stopped like any core.
TEST_F(CoreStopTest, LinkToARealCoreInATrustedDirectoryIsLaunchedAndStopped) {
  CoreRuntimeDirectory real;
  real.writeConfiguration(real.readyConfiguration(""));
  talven::testing::TemporaryDirectory linked;
  ASSERT_EQ(::chmod(linked.path().c_str(), 0775), 0);
  ASSERT_EQ(::symlink(real.executable().c_str(), linked.file("VeyraCore").c_str()), 0);
  ASSERT_EQ(::symlink(real.file("config.yaml").c_str(), linked.file("config.yaml").c_str()), 0);
  const CoreLaunchResult launched = launchedCore(launchCore(*cores, linked.path()));
  ASSERT_TRUE(real.waitUntilReady());
  auto process = cores->at(linked.path()).process;
  auto earlierHost = std::make_shared<OwnedCoreProcesses>();  // knows the core only by its record
  EXPECT_TRUE(terminateCoreRecord(*earlierHost, RuntimeDirectory::at(linked.path()), launched.pidRecordContents, recorder.options()));
  EXPECT_EQ(recorder.sent(), std::vector<int>{kTerminationSignal});
  ASSERT_TRUE(process->waitUntilExit(std::chrono::steady_clock::now() + std::chrono::seconds(20)));
  EXPECT_EQ(process->terminationStatus(), 0);
}

// A trusted record that names the host itself, with "VeyraCore" linked to
// the host's own program, proves the host's identity: still the host never
// signals itself.
TEST_F(CoreStopTest, RecordNamingTheHostItselfIsNeverSignalled) {
  talven::testing::TemporaryDirectory directory;
  const auto self = platform::processExecutablePath(platform::currentProcessId());
  ASSERT_TRUE(self);
  ASSERT_EQ(::symlink(self->c_str(), directory.file("VeyraCore").c_str()), 0);
  const std::string record = recordOf(platform::currentProcessId(), directory.file("VeyraCore"));
  const PidRecordLocation location = RuntimeDirectory::at(directory.path()).pidRecord;
  expectPublished(writePidRecordAtomically(record, location));
  LogCapture log;
  EXPECT_FALSE(terminateCore(*cores, RuntimeDirectory::at(directory.path()), recorder.options()));
  EXPECT_TRUE(recorder.sent().empty());
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[AppDelegate] VeyraCore identity could not be confirmed; preserving PID file"});
  EXPECT_EQ(readFile(directory.file("VeyraCore.pid")), record);

  // The ladder refuses it as well, whatever its re-check says.
  EXPECT_FALSE(terminateConfirmedCoreProcess(platform::currentProcessId(), location, record,
                                             [](std::int32_t, int) { return true; }, recorder.options()));
  EXPECT_TRUE(recorder.sent().empty());
}

// The proof is repeated right before the signal: a process whose identity no
// longer matches then (its pid reused since the first probe) gets nothing,
// and the record stays for a later attempt.
TEST_F(CoreStopTest, IdentityLostBeforeTheSignalStopsTheLadder) {
  CoreRuntimeDirectory directory;
  directory.writeConfiguration(directory.readyConfiguration(""));
  auto core = directory.startCore();
  ASSERT_TRUE(core);
  ASSERT_TRUE(directory.waitUntilReady());
  const std::string record = recordOf(core->processIdentifier(), directory.executable());
  expectPublished(writePidRecordAtomically(record, directory.recordLocation()));
  int probes = 0;
  CoreTerminationOptions options = recorder.options();
  options.identityForProcess = [&](std::int32_t pid, const std::string& path) -> std::optional<CoreProcessIdentity> {
    auto identity = currentCoreProcessIdentity(pid, path);
    if (++probes > 1 && identity) identity->startMicroseconds = (identity->startMicroseconds + 1) % 1000000;
    return identity;
  };
  LogCapture log;
  EXPECT_FALSE(terminateCoreRecord(*cores, RuntimeDirectory::at(directory.path()), record, options));
  EXPECT_EQ(probes, 2);
  EXPECT_TRUE(recorder.sent().empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "[AppDelegate] VeyraCore ownership changed before SIGTERM; preserving PID file"});
  EXPECT_EQ(readFile(directory.pidRecord()), record);
  EXPECT_TRUE(core->isRunning());
  core->sendSignal(kKillSignal);
  core->waitUntilExit();
}

// A stop whose process handle cannot be had: the kernel refuses the pidfd
// of an earlier run's core, or the copy of the host's own child's pidfd, with
// EMFILE. Nothing about the core is known then, so the stop may not report it
// gone.
struct StopWithoutAHandle {
  const char* name;
  bool earlierRun;  // the core was launched by a host whose table is gone
  bool signalsRefused;  // the host's own child cannot be contained either
  bool stopped;
};

const StopWithoutAHandle kStopsWithoutAHandle[] = {
    {"pidfd of an earlier run's core refused", true, false, false},
    // The ladder gives up; containment through the child's own pidfd ends it.
    {"copy of the own child's pidfd refused", false, false, true},
    {"copy of the own child's pidfd and every signal refused", false, true, false},
};

// Arguments: the case's name and the runtime directory.
const ChildTestBody kStopWithoutAHandle(
    "CoreStop.stopWithoutAHandle", [](const std::vector<std::string>& arguments, ChildReport& report) {
      const auto* c = std::find_if(std::begin(kStopsWithoutAHandle), std::end(kStopsWithoutAHandle),
                                   [&](const auto& candidate) { return candidate.name == arguments.at(0); });
      ASSERT_NE(c, std::end(kStopsWithoutAHandle)) << arguments.at(0);
      const std::string directory = arguments.at(1);
      const std::string executable = directory + "/VeyraCore";
      const auto cores = std::make_shared<OwnedCoreProcesses>();
      CoreLaunchResult launched;
      if (c->earlierRun) {
        {
          OwnedCoreProcesses earlierRun;  // gone at once, as an earlier run of the host is
          launched = launchedCore(launchCore(earlierRun, directory));
        }
        talven::testing::failSystemCalls(
            {{SYS_pidfd_open, EMFILE, SystemCallFailure::ArgumentEquals{0, static_cast<std::uint64_t>(launched.pid)}}});
      } else {
        launched = launchedCore(launchCore(*cores, directory));
        std::vector<SystemCallFailure> failures = {
            {SYS_fcntl, EMFILE, SystemCallFailure::ArgumentEquals{1, F_DUPFD_CLOEXEC}}};
        if (c->signalsRefused) {
          failures.push_back({SYS_pidfd_send_signal, EPERM, std::nullopt});
          failures.push_back({SYS_kill, EPERM, std::nullopt});
        }
        talven::testing::failSystemCalls(failures);
      }
      const auto record = CorePidRecord::fromText(launched.pidRecordContents);
      ASSERT_TRUE(record);

      LogCapture log;
      const bool stopped = static_cast<bool>(
          c->earlierRun ? terminateCoreRecord(*cores, RuntimeDirectory::at(directory), launched.pidRecordContents)
                        : terminateCore(*cores, RuntimeDirectory::at(directory)));
      report.add("stopped", stopped ? "true" : "false");
      report.add("pid", std::to_string(launched.pid));
      report.add("record", platform::pathEntryExists(directory + "/VeyraCore.pid")
                               ? (readFile(directory + "/VeyraCore.pid") == launched.pidRecordContents ? "kept"
                                                                                                       : "other")
                               : "absent");
      // The very core the record names, not a successor on its pid.
      report.add("core", identityMatchesRecord(currentCoreProcessIdentity(launched.pid, executable), *record,
                                               executable)
                             ? "running"
                             : "gone");
      report.add("tracked", std::to_string(cores->size()));
      const auto status = cores->status(RuntimeDirectory::at(directory), launched.pidRecordContents);
      report.add("status", !status ? "none" : status->isRunning ? "running" : "ended");
      for (const auto& line : log.lines()) report.add("log", line);
    });

// Only the kernel's "no such process" for a handle proves the core gone: a
// handle that could not be opened sends nothing, keeps the record and the
// tracked entry, and fails the stop; the core runs on and still answers.
TEST(CoreStopWithoutAHandle, StopFailsAndKeepsTheRecordWhileTheCoreMayRun) {
  const std::vector<std::string> rejected = {"[AppDelegate] SIGTERM was rejected (errno 24); preserving PID file"};
  for (const auto& c : kStopsWithoutAHandle) {
    SCOPED_TRACE(c.name);
    CoreRuntimeDirectory directory;
    const auto outcome = kStopWithoutAHandle.run({c.name, directory.path()});
    if (!outcome) continue;  // run() has failed or skipped the test, and said why
    const ChildReport& report = outcome->report;
    EXPECT_EQ(report.values("log"), rejected);
    const int pid = std::atoi(report.value("pid").c_str());
    if (c.stopped) {
      EXPECT_EQ(report.value("stopped"), "true");
      EXPECT_EQ(report.value("record"), "absent");
      EXPECT_EQ(report.value("core"), "gone");
      EXPECT_EQ(report.value("tracked"), "0");
      EXPECT_TRUE(outcome->leftRunning.empty());
      continue;
    }
    EXPECT_EQ(report.value("stopped"), "false");
    EXPECT_EQ(report.value("record"), "kept");
    EXPECT_EQ(report.value("core"), "running");
    EXPECT_EQ(report.value("tracked"), c.earlierRun ? "0" : "1");
    EXPECT_EQ(report.value("status"), c.earlierRun ? "none" : "running");
    // Still running once the child had finished; the test program ended it.
    EXPECT_EQ(outcome->leftRunning, (std::vector<talven::testing::EndedProcess>{{pid, directory.executable()}}));
  }
}

}  // namespace
}  // namespace talven::core
