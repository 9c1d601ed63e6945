// Launching the stand-in core into the tracked-core table.
#include "core/core_launcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <iterator>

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
using talven::testing::DescriptorsTaken;
using talven::testing::LogCapture;
using talven::testing::openDescriptorCount;
using talven::testing::readFile;
using talven::testing::startProcessLayer;
using talven::testing::threadCount;
using talven::testing::waitUntil;
using talven::testing::zombieChildCount;

// Launch options that keep every process made and count identity probes and
// pauses, around the production collaborators.
struct ObservedLaunch {
  std::vector<std::shared_ptr<platform::Process>> processes;
  std::atomic<int> identityCalls = 0;
  std::atomic<int> sleeps = 0;
  std::vector<platform::Duration> pauses;  // written on the launching thread only
  // Runs before each probe, with the process being probed.
  std::function<void(platform::Process&)> beforeProbe;

  CoreLaunchOptions options() {
    CoreLaunchOptions options;
    options.makeProcess = [this] {
      processes.push_back(std::make_shared<platform::Process>());
      return processes.back();
    };
    const IdentityForProcess probe = defaultIdentityForProcess();
    options.identityForProcess = [this, probe](std::int32_t pid, const std::string& path) {
      ++identityCalls;
      if (beforeProbe && !processes.empty()) beforeProbe(*processes.back());
      return probe(pid, path);
    };
    options.sleep = [this](platform::Duration pause) {
      ++sleeps;
      pauses.push_back(pause);
      sleepForTimeInterval(pause);
    };
    return options;
  }
};

platform::DescribedError launchError(OwnedCoreProcesses& cores, const std::string& directory,
                                     const CoreLaunchOptions& options) {
  const auto launched = launchCore(cores, directory, options);
  if (!launched) return launched.error();
  ADD_FAILURE() << "the launch succeeded";
  return {};
}

class CoreLauncherTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // Whatever a test left tracked is stopped, so no core outlives it.
    for (const auto& [key, core] : *cores) containLaunchedCoreProcess(*core.process);
  }
  std::shared_ptr<OwnedCoreProcesses> cores = std::make_shared<OwnedCoreProcesses>();
};

// A launch starts the core as the host promises it: the four arguments, the
// runtime directory as working directory, /dev/null as input, the host's
// environment with its temporary directory replaced, and no descriptor of
// the host, even one opened without close-on-exec.
TEST_F(CoreLauncherTest, CoreIsStartedWithItsArgumentsDirectoryEnvironmentAndNoHostDescriptor) {
  CoreRuntimeDirectory directory;
  directory.writeConfiguration("report_file: " + directory.file("report.json") + "\n");
  ::setenv("TMPDIR", "/host/tmpdir", 1);
  ::setenv("TMP", "/host/tmp", 1);
  ::setenv("TEMP", "/host/temp", 1);
  ::setenv("TALVEN_LAUNCH_MARK", "kept", 1);
  const int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  const CoreLaunchResult result = launchedCore(launchCore(*cores, directory.path()));
  ::close(inheritable);
  for (const char* key : {"TMPDIR", "TMP", "TEMP", "TALVEN_LAUNCH_MARK"}) ::unsetenv(key);

  ASSERT_TRUE(waitUntil([&] { return !readFile(directory.file("report.json")).empty(); }));
  const auto report = nlohmann::json::parse(readFile(directory.file("report.json")));
  EXPECT_EQ(report["pid"], result.pid);
  EXPECT_EQ(report["argv0"], directory.executable());
  EXPECT_EQ(report["arguments"],
            nlohmann::json::array({"-d", directory.path(), "-f", directory.file("config.yaml")}));
  EXPECT_EQ(report["workingDirectory"], directory.path());
  const auto& environment = report["environment"];
  for (const char* key : {"TMPDIR", "TMP", "TEMP"}) EXPECT_EQ(environment[key], directory.file("tmp")) << key;
  EXPECT_EQ(environment["TALVEN_LAUNCH_MARK"], "kept");
  std::vector<int> descriptors;
  for (const auto& entry : report["descriptors"]) {
    // The core's own open configuration file is no descriptor of the host.
    if (entry["target"] != directory.file("config.yaml")) descriptors.push_back(entry["descriptor"]);
  }
  EXPECT_EQ(descriptors, (std::vector<int>{0, 1, 2})) << report["descriptors"].dump();
  EXPECT_EQ(report["descriptors"][0]["target"], "/dev/null");
}

// A successful launch returns the child's pid and exactly the bytes of the
// published record, which names that very process, and tracks it.
TEST_F(CoreLauncherTest, LaunchPublishesTheRecordOfTheConfirmedChildAndTracksIt) {
  CoreRuntimeDirectory directory;
  ObservedLaunch observed;
  const CoreLaunchResult result = launchedCore(launchCore(*cores, directory.path(), observed.options()));
  ASSERT_EQ(observed.processes.size(), 1u);
  EXPECT_EQ(result.pid, observed.processes.front()->processIdentifier());
  EXPECT_EQ(readFile(directory.pidRecord()), result.pidRecordContents);
  const auto record = CorePidRecord::fromText(result.pidRecordContents);
  ASSERT_TRUE(record);
  EXPECT_TRUE(identityMatchesRecord(currentCoreProcessIdentity(result.pid, directory.executable()), *record,
                                    directory.executable()));
  ASSERT_EQ(cores->count(directory.path()), 1u);
  EXPECT_EQ(cores->at(directory.path()).pidRecordContents, result.pidRecordContents);
  EXPECT_EQ(observed.identityCalls.load(), 1);  // the stand-in is confirmed at the first poll
}

// A second launch for a tracked directory, however the directory is
// written, fails with EEXIST before any process is made.
TEST_F(CoreLauncherTest, SecondLaunchForTheSameDirectoryStartsNothing) {
  CoreRuntimeDirectory directory;
  const CoreLaunchResult first = launchedCore(launchCore(*cores, directory.path()));
  ASSERT_TRUE(platform::removeItem(directory.pidRecord()));  // only the table refuses now
  for (const std::string& spelling : {directory.path(), directory.path() + "/", directory.path() + "/./",
                                      directory.path() + "/tmp/.."}) {
    ObservedLaunch observed;
    const platform::DescribedError error = launchError(*cores, spelling, observed.options());
    EXPECT_EQ(error.errorNumber, EEXIST) << spelling;
    EXPECT_EQ(error.description, "An VeyraCore generation is already tracked");
    EXPECT_TRUE(observed.processes.empty());
  }
  EXPECT_EQ(cores->size(), 1u);
  EXPECT_TRUE(platform::isProcessAlive(first.pid));
}

// Any entry named "VeyraCore.pid", a dangling symbolic link included, keeps
// the launch from starting anything.
TEST_F(CoreLauncherTest, LeftoverRecordEntryRefusesTheLaunch) {
  const std::vector<std::function<void(const CoreRuntimeDirectory&)>> leftovers = {
      [](const CoreRuntimeDirectory& d) { talven::testing::writeFile(d.pidRecord(), "v2 812 17 0\n"); },
      [](const CoreRuntimeDirectory& d) { ASSERT_EQ(::symlink(d.file("nowhere").c_str(), d.pidRecord().c_str()), 0); },
      [](const CoreRuntimeDirectory& d) { talven::testing::writeFile(d.pidRecord(), ""); },
  };
  for (const auto& leave : leftovers) {
    CoreRuntimeDirectory directory;
    leave(directory);
    ObservedLaunch observed;
    const platform::DescribedError error = launchError(*cores, directory.path(), observed.options());
    EXPECT_EQ(error.errorNumber, EEXIST);
    EXPECT_EQ(error.description, "An VeyraCore generation is already tracked");
    EXPECT_TRUE(observed.processes.empty());
    EXPECT_TRUE(cores->empty());
  }
}

// A runtime directory that others can write would hold a record that no
// later run believes (a stranger could have planted it), leaving a core that
// only this run could stop: the launch refuses it before anything starts.
// The user's own private group may write, as umask 002 leaves folders.
TEST_F(CoreLauncherTest, DirectoryOthersCanWriteIsRefusedBeforeAnythingStarts) {
  constexpr gid_t kOtherGroup = 65534;  // not root's own group
  const bool root = ::geteuid() == 0;
  const struct {
    const char* name;
    mode_t mode;
    bool otherGroup;
    bool launches;
  } cases[] = {
      {"writable by everyone", 0777, false, false},
      {"shared like /tmp", 01777, false, false},
      {"writable by others only", 0703, false, false},
      {"writable by another group", 0775, true, false},
      {"private group's folder", 0775, false, true},
      {"the owner's alone", 0700, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherGroup && !root) {
      // Printed apart from the test runner's own skip marker: the other rows ran.
      std::cout << "row not run without root (a group not the user's own): " << c.name << "\n";
      continue;
    }
    CoreRuntimeDirectory directory;
    ASSERT_EQ(::chmod(directory.path().c_str(), c.mode), 0);
    if (c.otherGroup) {
      ASSERT_EQ(::chown(directory.path().c_str(), -1, kOtherGroup), 0);
    }
    ObservedLaunch observed;
    if (c.launches) {
      const CoreLaunchResult launched = launchedCore(launchCore(*cores, directory.path(), observed.options()));
      EXPECT_EQ(readFile(directory.pidRecord()), launched.pidRecordContents);
      EXPECT_TRUE(terminateCoreRecord(*cores, RuntimeDirectory::at(directory.path()), launched.pidRecordContents));
      continue;
    }
    const platform::DescribedError error = launchError(*cores, directory.path(), observed.options());
    EXPECT_EQ(error.errorNumber, EPERM);
    EXPECT_EQ(error.description,
                 "VeyraCore runtime directory can be written by other users, so its PID record could not be trusted");
    EXPECT_TRUE(observed.processes.empty());
    EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
    EXPECT_TRUE(cores->empty());
  }
  // One that cannot be opened as a directory at all says so.
  talven::testing::TemporaryDirectory scratch;
  ObservedLaunch observed;
  const platform::DescribedError missing = launchError(*cores, scratch.file("missing"), observed.options());
  EXPECT_EQ(missing.errorNumber, ENOENT);
  EXPECT_EQ(missing.description, "VeyraCore runtime directory could not be opened safely");
  EXPECT_TRUE(observed.processes.empty());
}

// A missing or non-executable core fails with the platform's error; nothing
// is tracked, no record is written, and no descriptor is left open.
TEST_F(CoreLauncherTest, CoreThatCannotStartFailsWithThePlatformError) {
  startProcessLayer();
  const int descriptorsBefore = openDescriptorCount();
  const struct {
    std::function<void(const CoreRuntimeDirectory&)> spoil;
    int code;
    std::string description;
  } cases[] = {
      {[](const CoreRuntimeDirectory& d) { ASSERT_TRUE(platform::removeItem(d.executable())); }, ENOENT,
       "VeyraCore could not be started: No such file or directory"},
      {[](const CoreRuntimeDirectory& d) { ASSERT_EQ(::chmod(d.executable().c_str(), 0600), 0); }, EACCES,
       "VeyraCore could not be started: Permission denied"},
  };
  for (const auto& c : cases) {
    CoreRuntimeDirectory directory;
    c.spoil(directory);
    const platform::DescribedError error = launchError(*cores, directory.path(), {});
    EXPECT_EQ(error.errorNumber, c.code);
    EXPECT_EQ(error.description, c.description);
    EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
    EXPECT_TRUE(cores->empty());
  }
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

// A launch that would leave the quit less than it needs is refused before
// anything is opened or started; one that leaves enough goes ahead. Without
// a descriptor even to count with, the launch is refused the same way.
TEST_F(CoreLauncherTest, LaunchThatWouldLeaveTooFewDescriptorsForTheQuitStartsNothing) {
  if (const char* reason = DescriptorsTaken::unavailableReason()) GTEST_SKIP() << reason;
  startProcessLayer();
  const std::size_t enough = kDescriptorsALaunchNeeds + kDescriptorsKeptForTheQuit;
  for (const std::size_t left : {std::size_t{0}, enough - 1, enough}) {
    SCOPED_TRACE(left);
    CoreRuntimeDirectory directory;
    const int descriptorsBefore = openDescriptorCount();
    ObservedLaunch observed;
    {
      const DescriptorsTaken taken(left);
      ASSERT_TRUE(taken.ready());
      if (left == enough) {
        const CoreLaunchResult launched = launchedCore(launchCore(*cores, directory.path(), observed.options()));
        EXPECT_TRUE(terminateCoreRecord(*cores, RuntimeDirectory::at(directory.path()), launched.pidRecordContents));
        continue;
      }
      const platform::DescribedError error = launchError(*cores, directory.path(), observed.options());
      EXPECT_EQ(error.errorNumber, EMFILE);
      EXPECT_EQ(error.description, "VeyraCore was not launched: it would leave too few file descriptors for a safe quit");
    }
    EXPECT_TRUE(observed.processes.empty());
    EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
    EXPECT_TRUE(cores->empty());
    EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
  }
}

// Arguments: the runtime directory.
const ChildTestBody kLaunchWithoutPipes(
    "CoreLauncher.launchWithoutPipes", [](const std::vector<std::string>& arguments, ChildReport& report) {
      const auto cores = std::make_shared<OwnedCoreProcesses>();
      ObservedLaunch observed;
      talven::testing::failSystemCalls({{SYS_pipe2, EMFILE, std::nullopt}});
      const platform::DescribedError error = launchError(*cores, arguments.at(0), observed.options());
      report.add("outcome", std::to_string(error.errorNumber) + " " + error.description);
      report.add("processes", std::to_string(observed.processes.size()));
      report.add("tracked", std::to_string(cores->size()));
    });

// A capture whose pipes the kernel refuses fails the launch with their errno
// before anything is started or written.
TEST(CoreLauncherWithoutPipes, LaunchFailsWithTheErrnoOfTheCaptureAndStartsNothing) {
  // The sanitizer's own checks need the pipes that the kernel refuses here.
  if (const char* reason = DescriptorsTaken::unavailableReason()) GTEST_SKIP() << reason;
  CoreRuntimeDirectory directory;
  const auto outcome = kLaunchWithoutPipes.run({directory.path()});
  if (!outcome) return;  // run() has failed or skipped the test, and said why
  EXPECT_EQ(outcome->report.value("outcome"), std::to_string(EMFILE) + " VeyraCore output could not be captured");
  EXPECT_EQ(outcome->report.value("processes"), "0");
  EXPECT_EQ(outcome->report.value("tracked"), "0");
  EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
  EXPECT_TRUE(outcome->leftRunning.empty());
}

// A core that ends before its identity is confirmed fails the launch with
// ESRCH at the first poll after its end, without a record.
TEST_F(CoreLauncherTest, CoreThatExitsAtOnceStopsThePollingEarly) {
  CoreRuntimeDirectory directory("exit_after: 0\nexit_status: 3\n");
  ObservedLaunch observed;
  // The probe meets the core only after its end, as it would if the core
  // lost the race to the first poll.
  observed.beforeProbe = [](platform::Process& process) { process.waitUntilExit(); };
  LogCapture log;
  const platform::DescribedError error = launchError(*cores, directory.path(), observed.options());
  EXPECT_EQ(error.errorNumber, ESRCH);
  EXPECT_EQ(error.description, "VeyraCore process identity could not be confirmed after launch");
  EXPECT_EQ(observed.identityCalls.load(), 1);
  EXPECT_EQ(observed.sleeps.load(), 0);
  EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
  EXPECT_TRUE(cores->empty());
  EXPECT_EQ(observed.processes.front()->terminationStatus(), 3);
  EXPECT_TRUE(log.lines().empty());
}

// A core that replaces itself with another program is never confirmed: all
// 51 polls fail, the child is stopped, and there is no record.
TEST_F(CoreLauncherTest, CoreThatReplacesItsImageIsNeverConfirmed) {
  const std::string other = builtProgram("talven-process-test-child");
  CoreRuntimeDirectory directory("exec: " + other + "\nexec_arguments: pause\n");
  ObservedLaunch observed;
  observed.beforeProbe = [&](platform::Process& process) {
    // Probe only once the image has been replaced, as it soon is.
    waitUntil([&] { return platform::processExecutablePath(process.processIdentifier()) == other; });
  };
  const platform::DescribedError error = launchError(*cores, directory.path(), observed.options());
  EXPECT_EQ(error.errorNumber, ESRCH);
  EXPECT_EQ(observed.identityCalls.load(), 51);
  EXPECT_EQ(observed.sleeps.load(), 50);
  EXPECT_EQ(observed.pauses, std::vector<platform::Duration>(50, 10ms)) << "production's interval";
  EXPECT_FALSE(observed.processes.front()->isRunning());
  EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
  EXPECT_TRUE(cores->empty());
}

// A negative interval between the identity polls reaches the pause as none.
TEST_F(CoreLauncherTest, ANegativePollIntervalIsHandedToThePauseAsNone) {
  CoreRuntimeDirectory directory;
  ObservedLaunch observed;
  CoreLaunchOptions options = observed.options();
  options.identityForProcess = [](std::int32_t, const std::string&) -> std::optional<CoreProcessIdentity> {
    return std::nullopt;
  };
  options.identityPollCount = 3;
  options.identityPollInterval = -5ms;
  EXPECT_EQ(launchError(*cores, directory.path(), options).description,
               "VeyraCore process identity could not be confirmed after launch");
  EXPECT_EQ(observed.pauses, std::vector<platform::Duration>(2, 0ms));
}

// An identity whose fields disagree with the launched child is never
// confirmed; a poll count below 1 still makes one attempt, without a pause.
TEST_F(CoreLauncherTest, OnlyAnIdentityAgreeingInEveryFieldIsConfirmed) {
  using Alteration = std::function<void(CoreProcessIdentity&)>;
  const Alteration alterations[] = {
      [](CoreProcessIdentity& identity) { identity.pid += 1; },
      [](CoreProcessIdentity& identity) { identity.executablePath += "x"; },
      [](CoreProcessIdentity& identity) { identity.startSeconds = 0; },
      [](CoreProcessIdentity& identity) { identity.startMicroseconds = 1000000; },
  };
  for (const auto& alter : alterations) {
    CoreRuntimeDirectory directory;
    ObservedLaunch observed;
    CoreLaunchOptions options = observed.options();
    const IdentityForProcess probe = options.identityForProcess;
    options.identityForProcess = [&](std::int32_t pid, const std::string& path) {
      auto identity = probe(pid, path);
      if (identity) alter(*identity);
      return identity;
    };
    options.identityPollCount = 0;
    EXPECT_EQ(launchError(*cores, directory.path(), options).errorNumber, ESRCH);
    EXPECT_EQ(observed.identityCalls.load(), 1);
    EXPECT_EQ(observed.sleeps.load(), 0);
    EXPECT_FALSE(observed.processes.front()->isRunning());
    EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
  }
}

// A replaced probe or pause that throws still leaves no child running and no
// record; its own error reaches the caller.
TEST_F(CoreLauncherTest, ThrowingProbeOrPauseLeavesNoChild) {
  for (const bool pauseThrows : {false, true}) {
    SCOPED_TRACE(pauseThrows ? "pause" : "probe");
    CoreRuntimeDirectory directory;
    ObservedLaunch observed;
    CoreLaunchOptions options = observed.options();
    options.identityForProcess = [&](std::int32_t, const std::string&) -> std::optional<CoreProcessIdentity> {
      if (!pauseThrows) throw std::runtime_error("injected probe failure");
      return std::nullopt;
    };
    options.sleep = [](platform::Duration) { throw std::runtime_error("injected pause failure"); };
    try {
      (void)launchCore(*cores, directory.path(), options);
      ADD_FAILURE() << "the launch returned";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), pauseThrows ? "injected pause failure" : "injected probe failure");
    }
    ASSERT_EQ(observed.processes.size(), 1u);
    EXPECT_FALSE(observed.processes.front()->isRunning());
    EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
    EXPECT_TRUE(cores->empty());
  }
}

// A record writer that fails, after writing the record or before, leaves
// neither the record nor a running child; its own error reaches the caller.
TEST_F(CoreLauncherTest, FailingRecordWriterLeavesNoRecordAndNoChild) {
  for (const bool writesFirst : {true, false}) {
    CoreRuntimeDirectory directory;
    ObservedLaunch observed;
    CoreLaunchOptions options = observed.options();
    options.writeRecord = [&](const std::string& text, const PidRecordLocation& record) {
      if (writesFirst) expectPublished(writePidRecordAtomically(text, record));
      return platform::DescribedError{EIO, "injected writer failure"};
    };
    const platform::DescribedError error = launchError(*cores, directory.path(), options);
    EXPECT_EQ(error.errorNumber, EIO);
    EXPECT_EQ(error.description, "injected writer failure");
    EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
    ASSERT_EQ(observed.processes.size(), 1u);
    EXPECT_FALSE(observed.processes.front()->isRunning());
    const std::int32_t pid = observed.processes.front()->processIdentifier();
    EXPECT_TRUE(waitUntil([&] { return !platform::isProcessAlive(pid); }));
    EXPECT_TRUE(cores->empty());
  }
}

// The default writer refuses to replace a record published between the
// presence check and the publication; the child it belongs to is stopped.
TEST_F(CoreLauncherTest, RecordPublishedByAnotherLaunchMeanwhileIsNeverReplaced) {
  CoreRuntimeDirectory directory;
  ObservedLaunch observed;
  CoreLaunchOptions options = observed.options();
  const IdentityForProcess probe = options.identityForProcess;
  options.identityForProcess = [&](std::int32_t pid, const std::string& path) {
    talven::testing::writeFile(directory.pidRecord(), "v2 812 17 0\n");
    return probe(pid, path);
  };
  const platform::DescribedError error = launchError(*cores, directory.path(), options);
  EXPECT_EQ(error.errorNumber, EEXIST);
  EXPECT_EQ(error.description, "VeyraCore PID record could not be published exclusively");
  EXPECT_EQ(readFile(directory.pidRecord()), "v2 812 17 0\n");
  EXPECT_FALSE(observed.processes.front()->isRunning());
}

// The tracked-core table: an entry is dropped or contained only under its
// exact record text, and a still-running core is never stopped by forgetting.
TEST_F(CoreLauncherTest, TableOperationsActOnlyOnTheExactRecordText) {
  CoreRuntimeDirectory directory;
  const CoreLaunchResult launched = launchedCore(launchCore(*cores, directory.path() + "/"));
  const std::string other = "v2 812 17 0\n";

  EXPECT_EQ(cores->containWithoutRecord(RuntimeDirectory::at(directory.path()), other), std::nullopt);
  EXPECT_EQ(cores->containForExactStop(RuntimeDirectory::at(directory.path()), other), std::nullopt);
  cores->forget(RuntimeDirectory::at(directory.path()), other);
  ASSERT_EQ(cores->size(), 1u);
  EXPECT_EQ(cores->containWithoutRecord(RuntimeDirectory::at(directory.file("elsewhere")), std::nullopt), std::nullopt);

  auto process = cores->at(directory.path()).process;
  cores->forget(RuntimeDirectory::at(directory.path() + "/."), launched.pidRecordContents);
  EXPECT_TRUE(cores->empty());
  EXPECT_TRUE(process->isRunning());  // forgotten, not stopped
  EXPECT_TRUE(containLaunchedCoreProcess(*process));
  EXPECT_FALSE(process->isRunning());
  EXPECT_TRUE(containLaunchedCoreProcess(*process));  // already ended
}

// Exact stop: the tracked child is contained and its own record removed; a
// record of another core at the same place stays, and is never even moved
// aside (a rename would change its status time), so no reader of that core
// finds its record missing for a moment.
TEST_F(CoreLauncherTest, ExactStopRemovesOnlyTheChildsOwnRecord) {
  for (const bool replaced : {false, true}) {
    CoreRuntimeDirectory directory;
    const CoreLaunchResult launched = launchedCore(launchCore(*cores, directory.path()));
    const std::string newer = "v2 812 17 0\n";
    struct stat before {};
    if (replaced) {
      ASSERT_TRUE(removePidFileIfMatching(directory.recordLocation(), launched.pidRecordContents));
      expectPublished(writePidRecordAtomically(newer, directory.recordLocation()));
      ASSERT_EQ(::stat(directory.pidRecord().c_str(), &before), 0);
    }
    auto process = cores->at(directory.path()).process;
    EXPECT_EQ(cores->containForExactStop(RuntimeDirectory::at(directory.path()), launched.pidRecordContents), true);
    EXPECT_FALSE(process->isRunning());
    EXPECT_TRUE(cores->empty());
    if (replaced) {
      EXPECT_EQ(readFile(directory.pidRecord()), newer);
      struct stat after {};
      ASSERT_EQ(::stat(directory.pidRecord().c_str(), &after), 0);
      EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
      EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    } else {
      EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
    }
  }
}

// A child stopped while its own record cannot be taken away (the directory
// no longer lets this user rename in it) is no exact stop: the record left
// on disk still names it, and a later stop must find it.
TEST_F(CoreLauncherTest, ExactStopFailsWhileTheChildsOwnRecordStays) {
  if (::geteuid() == 0) GTEST_SKIP() << "root renames in a directory it may not write";
  CoreRuntimeDirectory directory;
  const CoreLaunchResult launched = launchedCore(launchCore(*cores, directory.path()));
  auto process = cores->at(directory.path()).process;
  const auto mode = std::filesystem::status(directory.path()).permissions();
  std::filesystem::permissions(directory.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const auto stopped = cores->containForExactStop(RuntimeDirectory::at(directory.path()), launched.pidRecordContents);
  std::filesystem::permissions(directory.path(), mode);
  EXPECT_EQ(stopped, false);
  EXPECT_FALSE(process->isRunning());
  EXPECT_TRUE(cores->empty());
  EXPECT_EQ(readFile(directory.pidRecord()), launched.pidRecordContents);
}

// Containment gives a core two seconds after SIGTERM: one that exits a
// second later is never killed; one that ignores SIGTERM is, with SIGKILL.
TEST_F(CoreLauncherTest, ContainmentKillsOnlyACoreThatOutlastsTheGrace) {
  const struct {
    const char* configuration;
    int status;
  } cases[] = {
      {"on_sigterm: ignore", kKillSignal},
      {"sigterm_exit_delay: 1.0\nsigterm_exit_status: 5", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configuration);
    CoreRuntimeDirectory directory;
    directory.writeConfiguration(directory.readyConfiguration(c.configuration));
    launchedCore(launchCore(*cores, directory.path()));
    ASSERT_TRUE(directory.waitUntilReady());
    auto process = cores->at(directory.path()).process;
    EXPECT_EQ(cores->containWithoutRecord(RuntimeDirectory::at(directory.path()), std::nullopt), true);
    EXPECT_FALSE(process->isRunning());
    EXPECT_EQ(process->terminationStatus(), c.status);
    EXPECT_EQ(readFile(directory.pidRecord()).empty(), false);  // containment alone leaves the record
  }
}

std::string failedWith(int code, const std::string& description) { return std::to_string(code) + " " + description; }

// A launch that fails after its core has started, in a child whose kernel
// refuses every signal: the process layer signals its children only through
// pidfd_send_signal, and kill for one it could not watch.
struct UncontainedLaunchFailure {
  const char* name;
  std::function<void(CoreLaunchOptions&)> spoil;
  std::string outcome;  // the launch's error, code and text
  std::string line;
};

const UncontainedLaunchFailure kUncontainedLaunchFailures[] = {
    {"identity never confirmed",
     [](CoreLaunchOptions& options) {
       options.identityForProcess = [](std::int32_t, const std::string&) -> std::optional<CoreProcessIdentity> {
         return std::nullopt;
       };
       options.identityPollCount = 1;
     },
     failedWith(ESRCH, "VeyraCore process identity could not be confirmed after launch"),
     "[AppDelegate] VeyraCore identity failed and its direct child could not be contained"},
    {"record not published",
     [](CoreLaunchOptions& options) {
       options.writeRecord = [](const std::string&, const PidRecordLocation&) {
         return platform::DescribedError{EIO, "injected writer failure"};
       };
     },
     failedWith(EIO, "injected writer failure"),
     "[AppDelegate] VeyraCore PID publish failed and its direct child could not be contained"},
};

// Arguments: the failure's name and the runtime directory.
const ChildTestBody kUncontainedLaunch(
    "CoreLauncher.uncontainedLaunch", [](const std::vector<std::string>& arguments, ChildReport& report) {
      const auto* failure = std::find_if(std::begin(kUncontainedLaunchFailures), std::end(kUncontainedLaunchFailures),
                                         [&](const auto& candidate) { return candidate.name == arguments.at(0); });
      ASSERT_NE(failure, std::end(kUncontainedLaunchFailures)) << arguments.at(0);
      const LogCapture log;
      const auto cores = std::make_shared<OwnedCoreProcesses>();
      ObservedLaunch observed;
      CoreLaunchOptions options = observed.options();
      failure->spoil(options);
      talven::testing::failSystemCalls({{SYS_pidfd_send_signal, EPERM, std::nullopt}, {SYS_kill, EPERM, std::nullopt}});
      if (const auto launched = launchCore(*cores, arguments.at(1), options)) {
        report.add("outcome", "launched");
      } else {
        report.add("outcome", failedWith(launched.error().errorNumber, launched.error().description));
      }
      report.add("tracked", std::to_string(cores->size()));
      ASSERT_EQ(observed.processes.size(), 1u);
      report.add("pid", std::to_string(observed.processes.front()->processIdentifier()));
      report.add("running", observed.processes.front()->isRunning() ? "running" : "ended");
      for (const auto& line : log.lines()) report.add("log", line);
    });

// A core that cannot be signalled cannot be contained: the failed launch
// keeps its own error, says that its child is loose, and tracks nothing. The
// core still runs once the child has finished, and the test ends it then.
TEST(CoreLauncherWithoutSignals, FailedLaunchReportsTheChildItCouldNotContain) {
  for (const auto& failure : kUncontainedLaunchFailures) {
    SCOPED_TRACE(failure.name);
    CoreRuntimeDirectory directory;
    const auto outcome = kUncontainedLaunch.run({failure.name, directory.path()});
    if (!outcome) continue;  // run() has failed or skipped the test, and said why
    const ChildReport& report = outcome->report;
    EXPECT_EQ(report.value("outcome"), failure.outcome);
    EXPECT_EQ(report.values("log"), std::vector<std::string>{failure.line});
    EXPECT_EQ(report.value("tracked"), "0");
    EXPECT_EQ(report.value("running"), "running");
    EXPECT_FALSE(platform::pathEntryExists(directory.pidRecord()));
    const int pid = std::atoi(report.value("pid").c_str());
    EXPECT_EQ(outcome->leftRunning, (std::vector<talven::testing::EndedProcess>{{pid, directory.executable()}}));
    EXPECT_FALSE(talven::testing::processIsAlive(pid));
  }
}

// The status of a tracked core through the table: output and exit code as
// the core produced them.
TEST_F(CoreLauncherTest, TrackedCoreStatusCarriesItsOutputAndExit) {
  CoreRuntimeDirectory directory;
  directory.writeConfiguration(
      "stdout: \"hello \\xc3\\xa9\"\nstderr: \"warn\"\nexit_after: 0.3\nexit_status: 4\n");
  launchedCore(launchCore(*cores, directory.path()));
  const NativeOwnedCoreProcess& core = cores->at(directory.path());
  core.process->waitUntilExit();
  const CoreProcessStatus status = core.takeStatus();
  EXPECT_FALSE(status.isRunning);
  EXPECT_EQ(status.exitCode, 4);
  EXPECT_EQ(status.standardOutput, "hello \xC3\xA9");
  EXPECT_EQ(status.standardError, "warn");
}

// Many launch and stop cycles leave no descriptor, thread or zombie behind.
TEST_F(CoreLauncherTest, ManyLaunchAndStopCyclesLeaveNothingBehind) {
  CoreRuntimeDirectory directory("stdout: \"started\\n\"\n");
  startProcessLayer();
  const int descriptorsBefore = openDescriptorCount();
  {
    const auto warmUp = launchedCore(launchCore(*cores, directory.path()));
    ASSERT_TRUE(terminateCoreRecord(*cores, RuntimeDirectory::at(directory.path()), warmUp.pidRecordContents));
  }
  // A stop may see the core gone before the watcher has reaped it; its pidfd
  // and pipes close there, a moment later.
  ASSERT_TRUE(waitUntil([&] { return openDescriptorCount() == descriptorsBefore; }));
  const int threadsBefore = threadCount();
  const int zombiesBefore = zombieChildCount();
  for (int cycle = 0; cycle < 60; ++cycle) {
    const auto launched = launchedCore(launchCore(*cores, directory.path()));
    cores->at(directory.path()).takeStatus();
    CoreTerminationOptions quick;
    quick.pollInterval = 5ms;  // the cycles, not their pace, are the point
    const bool stopped = static_cast<bool>(
        cycle % 2 == 0 ? terminateCore(*cores, RuntimeDirectory::at(directory.path()), quick)
                       : terminateCoreRecord(*cores, RuntimeDirectory::at(directory.path()), launched.pidRecordContents,
                                             quick));
    ASSERT_TRUE(stopped) << cycle;
    ASSERT_FALSE(platform::pathEntryExists(directory.pidRecord()));
  }
  EXPECT_TRUE(cores->empty());
  EXPECT_TRUE(waitUntil([&] { return openDescriptorCount() == descriptorsBefore; }))
      << openDescriptorCount() << " descriptors, " << descriptorsBefore << " before";
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_TRUE(waitUntil([&] { return zombieChildCount() == zombiesBefore; }));
}

}  // namespace
}  // namespace talven::core
