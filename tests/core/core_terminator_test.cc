// The signal ladder and its wait, against real cores where a real run shows
// the behaviour, and through the replaceable callables where only they can.
#include "core/core_terminator.h"

#include <gtest/gtest.h>

#include <chrono>

#include <cerrno>
#include <mutex>

#include "core/core_launcher.h"
#include "core/owned_core_processes.h"
#include "core/pid_record.h"
#include "core/pid_record_store.h"
#include "platform/process_kill.h"
#include "platform/process_probe.h"
#include "tests/core/core_runtime_directory.h"
#include "tests/support/process_test_support.h"
#include "tests/support/test_support.h"

namespace talven::core {
namespace {

using namespace std::chrono_literals;
using talven::testing::expectPublished;
using talven::testing::launchedCore;
using talven::testing::CoreRuntimeDirectory;
using talven::testing::LogCapture;
using talven::testing::readFile;

// What the ladder did, in order: "alive" / "gone" for each liveness check,
// "TERM" / "KILL" for each signal sent, "sleep" for each pause.
class LadderJournal {
 public:
  void note(const std::string& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int count(const std::string& event) {
    const auto all = events();
    return static_cast<int>(std::count(all.begin(), all.end(), event));
  }
  // How often `event` happened between the SIGTERM and the SIGKILL.
  int countBetweenSignals(const std::string& event) {
    const auto all = events();
    const auto term = std::find(all.begin(), all.end(), "TERM");
    const auto kill = std::find(all.begin(), all.end(), "KILL");
    if (term == all.end() || kill == all.end()) return -1;
    return static_cast<int>(std::count(term, kill, event));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The production callables, journalled; a short pause where only the count
// of checks matters.
CoreTerminationOptions journalledOptions(LadderJournal& journal, platform::Duration pollInterval = 1ms) {
  CoreTerminationOptions options;
  options.signalProcess = [&journal](const platform::ProcessHandle& process, int signal) {
    journal.note(signal == kTerminationSignal ? "TERM" : signal == kKillSignal ? "KILL" : "other");
    return process.sendSignal(signal);
  };
  options.isProcessAlive = [&journal](std::int32_t pid) {
    const bool alive = platform::isProcessAlive(pid);
    journal.note(alive ? "alive" : "gone");
    return alive;
  };
  options.sleep = [&journal](platform::Duration pause) {
    journal.note("sleep");
    sleepForTimeInterval(pause);
  };
  options.pollInterval = pollInterval;
  // A killed core is gone only once it is reaped, which a loaded machine may
  // take far longer than ten short pauses to do; no case counts the checks
  // after SIGKILL, so they get a bound of seconds rather than milliseconds.
  options.forcedPollCount = 5000;
  return options;
}

// A running stand-in core with a published record, as a launch leaves it.
struct RecordedCore {
  std::shared_ptr<platform::Process> process;
  std::string record;
};

RecordedCore startRecordedCore(const CoreRuntimeDirectory& directory, const std::string& configuration) {
  directory.writeConfiguration(directory.readyConfiguration(configuration));
  RecordedCore core;
  core.process = directory.startCore();
  EXPECT_TRUE(core.process);
  EXPECT_TRUE(directory.waitUntilReady());
  const auto identity = currentCoreProcessIdentity(core.process->processIdentifier(), directory.executable());
  EXPECT_TRUE(identity);
  if (!identity) return core;
  core.record = CorePidRecord(identity->pid, identity->startSeconds, identity->startMicroseconds).serialized();
  expectPublished(writePidRecordAtomically(core.record, directory.recordLocation()));
  return core;
}

// A pause as text: whole milliseconds as "100ms", anything finer to the
// nanosecond, so a pause that is slightly off never reads as the expected one.
std::string pauseText(platform::Duration pause) {
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(pause);
  if (milliseconds == pause) return std::to_string(milliseconds.count()) + "ms";
  return std::to_string(std::chrono::nanoseconds(pause).count()) + "ns";
}

const CanSignalProcess kAlwaysOwned = [](std::int32_t, int) { return true; };
// A record in a directory that does not exist, for ladders whose cleanup is replaced.
const PidRecordLocation kNoRecord = RuntimeDirectory::at("/nonexistent").pidRecord;

TEST(WaitForCoreExit, ChecksAtOnceThenPausesBetweenChecksOnly) {
  const struct {
    int pollCount;
    platform::Duration pollInterval;
    int aliveChecks;  // checks that find it alive before it is gone
    bool expected;
    int checks;
    int sleeps;
    platform::Duration pause;
  } cases[] = {
      {0, 100ms, 100, false, 1, 0, 0ms},  // a count of 0 still checks once, never sleeps
      {1, 100ms, 100, false, 1, 0, 0ms},
      {3, 100ms, 100, false, 3, 2, 100ms},
      {3, 100ms, 0, true, 1, 0, 0ms},      // gone at the first check
      {21, 100ms, 20, true, 21, 20, 100ms},  // gone at the last check
      {3, -1s, 100, false, 3, 2, 0ms},  // a negative pause becomes 0
      {3, platform::Duration::min(), 100, false, 3, 2, 0ms},
  };
  for (const auto& c : cases) {
    int checks = 0;
    std::vector<platform::Duration> pauses;
    const bool exited = waitForCoreExit(
        812, [&](std::int32_t pid) { EXPECT_EQ(pid, 812); return ++checks <= c.aliveChecks; },
        [&](platform::Duration pause) { pauses.push_back(pause); }, c.pollCount, c.pollInterval);
    EXPECT_EQ(exited, c.expected) << c.pollCount;
    EXPECT_EQ(checks, c.checks) << c.pollCount;
    ASSERT_EQ(static_cast<int>(pauses.size()), c.sleeps) << c.pollCount;
    for (const auto pause : pauses) EXPECT_EQ(pause, c.pause);
  }
}

// A core that exits on SIGTERM is never sent SIGKILL, and its record goes.
TEST(TerminateConfirmedCoreProcess, CooperativeCoreIsStoppedWithSigtermAlone) {
  CoreRuntimeDirectory directory;
  const auto core = startRecordedCore(directory, "");
  LadderJournal journal;
  EXPECT_TRUE(terminateConfirmedCoreProcess(core.process->processIdentifier(), directory.recordLocation(), core.record,
                                            kAlwaysOwned, journalledOptions(journal, 100ms)));
  EXPECT_EQ(journal.count("TERM"), 1);
  EXPECT_EQ(journal.count("KILL"), 0);
  EXPECT_FALSE(pathEntryExists(directory.pidRecord()));
  core.process->waitUntilExit();
  EXPECT_EQ(core.process->terminationStatus(), 0);
}

// A core that ignores SIGTERM receives SIGKILL right after the 21st check
// has found it alive, and is then gone with its record removed.
TEST(TerminateConfirmedCoreProcess, CoreIgnoringSigtermIsKilledAfterTheTwentyFirstCheck) {
  CoreRuntimeDirectory directory;
  const auto core = startRecordedCore(directory, "on_sigterm: ignore");
  LadderJournal journal;
  EXPECT_TRUE(terminateConfirmedCoreProcess(core.process->processIdentifier(), directory.recordLocation(), core.record,
                                            kAlwaysOwned, journalledOptions(journal)));
  EXPECT_EQ(journal.countBetweenSignals("alive"), 21);
  EXPECT_EQ(journal.countBetweenSignals("gone"), 0);
  EXPECT_EQ(journal.countBetweenSignals("sleep"), 20);
  EXPECT_FALSE(pathEntryExists(directory.pidRecord()));
  core.process->waitUntilExit();
  EXPECT_EQ(core.process->terminationStatus(), kKillSignal);
}

// Ownership re-proven false before a signal stops the ladder there: nothing
// further is sent, the record stays, and the step's line is logged.
TEST(TerminateConfirmedCoreProcess, FailedRecheckBeforeEitherSignalSendsNothingFurther) {
  const struct {
    int refusedSignal;
    std::string line;
    int expectedTerms;
  } cases[] = {
      {kTerminationSignal, "[AppDelegate] VeyraCore ownership changed before SIGTERM; preserving PID file", 0},
      {kKillSignal, "[AppDelegate] VeyraCore ownership changed before SIGKILL; preserving PID file", 1},
  };
  for (const auto& c : cases) {
    CoreRuntimeDirectory directory;
    const auto core = startRecordedCore(directory, "on_sigterm: ignore");
    LadderJournal journal;
    LogCapture log;
    const CanSignalProcess recheck = [&](std::int32_t, int signal) { return signal != c.refusedSignal; };
    const auto result = terminateConfirmedCoreProcess(core.process->processIdentifier(), directory.recordLocation(),
                                                      core.record, recheck, journalledOptions(journal));
    EXPECT_FALSE(result);
    EXPECT_EQ(result.error(), EPERM);
    EXPECT_EQ(journal.count("TERM"), c.expectedTerms);
    EXPECT_EQ(journal.count("KILL"), 0);
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(readFile(directory.pidRecord()), core.record);
    EXPECT_TRUE(core.process->isRunning());
    core.process->sendSignal(kKillSignal);
    core.process->waitUntilExit();
  }
}

// A failed re-check for a process that is already gone ends in the cleanup,
// and the cleanup's answer is the ladder's.
TEST(TerminateConfirmedCoreProcess, FailedRecheckForAGoneProcessGoesToTheCleanup) {
  for (const bool cleanupResult : {true, false}) {
    int cleanups = 0;
    CoreTerminationOptions options;
    options.isProcessAlive = [](std::int32_t) { return false; };
    options.signalProcess = [](const platform::ProcessHandle&, int) {
      ADD_FAILURE() << "signal sent";
      return platform::SystemResult::success();
    };
    const auto result = terminateConfirmedCoreProcess(
        812, kNoRecord, "v2 812 1 0\n", [](std::int32_t, int) { return false; }, options,
        [&] { ++cleanups; return cleanupResult; });
    EXPECT_EQ(static_cast<bool>(result), cleanupResult);
    if (!cleanupResult) {
      EXPECT_EQ(result.error(), EBUSY);
    }
    EXPECT_EQ(cleanups, 1);
  }
}

// A rejected signal: ESRCH (or a process found gone) means it exited and the
// record is cleaned up; any other errno while it lives keeps the record and
// logs that errno in decimal.
TEST(TerminateConfirmedCoreProcess, RejectedSignalsKeepTheRecordUnlessTheProcessIsGone) {
  const struct {
    int failingSignal;
    int errorNumber;
    bool aliveAfterFailure;
    bool expected;
    std::vector<std::string> lines;
  } cases[] = {
      {kTerminationSignal, EPERM, true, false, {"[AppDelegate] SIGTERM was rejected (errno 1); preserving PID file"}},
      {kKillSignal, EACCES, true, false, {"[AppDelegate] SIGKILL was rejected (errno 13); preserving PID file"}},
      {kTerminationSignal, ESRCH, true, true, {}},
      {kKillSignal, EPERM, false, true, {}},
  };
  for (const auto& c : cases) {
    LogCapture log;
    int cleanups = 0;
    bool failed = false;
    CoreTerminationOptions options;
    options.gracefulPollCount = 2;
    options.forcedPollCount = 2;
    options.sleep = [](platform::Duration) {};
    options.signalProcess = [&](const platform::ProcessHandle&, int signal) {
      if (signal != c.failingSignal) return platform::SystemResult::success();
      failed = true;
      return platform::SystemResult::failure(c.errorNumber);
    };
    options.isProcessAlive = [&](std::int32_t) { return !failed || c.aliveAfterFailure; };
    const auto result = terminateConfirmedCoreProcess(812, kNoRecord, "v2 812 1 0\n", kAlwaysOwned, options,
                                                      [&] { ++cleanups; return true; });
    EXPECT_EQ(static_cast<bool>(result), c.expected);
    // A refused signal is the stop's reason, its errno unchanged.
    if (!c.expected) {
      EXPECT_EQ(result.error(), c.errorNumber);
    }
    EXPECT_EQ(cleanups, c.expected ? 1 : 0);
    EXPECT_EQ(log.lines(), c.lines);
  }
}

// With production's counts and interval (only the pause itself replaced):
// SIGTERM, 21 checks 0.1 s apart, SIGKILL, 11 checks 0.1 s apart, and a
// process still alive after them keeps its record.
TEST(TerminateConfirmedCoreProcess, ProcessStillAliveAfterSigkillKeepsTheRecord) {
  LogCapture log;
  std::vector<std::string> events;
  CoreTerminationOptions options;
  options.sleep = [&](platform::Duration pause) { events.push_back("sleep " + pauseText(pause)); };
  options.signalProcess = [&](const platform::ProcessHandle&, int signal) {
    events.push_back(signal == kTerminationSignal ? "TERM" : "KILL");
    return platform::SystemResult::success();
  };
  options.isProcessAlive = [&](std::int32_t) { events.push_back("alive"); return true; };
  EXPECT_EQ(terminateConfirmedCoreProcess(812, kNoRecord, "v2 812 1 0\n", kAlwaysOwned, options,
                                          [] { ADD_FAILURE() << "cleaned up"; return true; })
                .error(),
            ETIMEDOUT);
  std::vector<std::string> expected{"TERM", "alive"};
  for (int check = 1; check < 21; ++check) expected.insert(expected.end(), {"sleep 100ms", "alive"});
  expected.insert(expected.end(), {"KILL", "alive"});
  for (int check = 1; check < 11; ++check) expected.insert(expected.end(), {"sleep 100ms", "alive"});
  EXPECT_EQ(events, expected);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[AppDelegate] VeyraCore exit could not be confirmed; preserving PID file"});
}

// The handle is taken before the re-check, so a pid that is reaped and
// reused after a re-check that passed never carries the signal to the new
// process. The reuse is played by the handle opener: from the reap on it
// hands out the successor's handle, as the kernel would for the pid.
TEST(TerminateConfirmedCoreProcess, PidReusedAfterAPassingRecheckIsNeverSignalled) {
  for (const int reusedBefore : {kTerminationSignal, kKillSignal}) {
    SCOPED_TRACE(reusedBefore);
    CoreRuntimeDirectory directory;
    const auto core = startRecordedCore(directory, "on_sigterm: ignore");
    CoreRuntimeDirectory successorDirectory;
    const auto successor = startRecordedCore(successorDirectory, "");
    const std::int32_t pid = core.process->processIdentifier();
    bool reused = false;
    LadderJournal journal;
    CoreTerminationOptions options = journalledOptions(journal);
    options.openProcessHandle = [&](std::int32_t opened) {
      EXPECT_EQ(opened, pid);
      return platform::ProcessHandle::open(reused ? successor.process->processIdentifier() : opened);
    };
    const CanSignalProcess recheck = [&](std::int32_t, int signal) {
      if (signal == reusedBefore && !reused) {
        core.process->sendSignal(kKillSignal);
        core.process->waitUntilExit();
        reused = true;
      }
      return true;
    };
    EXPECT_TRUE(terminateConfirmedCoreProcess(pid, directory.recordLocation(), core.record, recheck, options));
    EXPECT_TRUE(successor.process->isRunning()) << "the successor was signalled";
    EXPECT_FALSE(pathEntryExists(directory.pidRecord()));
    successor.process->terminate();
    successor.process->waitUntilExit();
  }
}

// Without process handles (a system that lacks them) signals go by the id,
// as they always did, and the ladder still stops the core.
TEST(TerminateConfirmedCoreProcess, WithoutProcessHandlesSignalsGoByTheId) {
  CoreRuntimeDirectory directory;
  const auto core = startRecordedCore(directory, "on_sigterm: ignore");
  LadderJournal journal;
  CoreTerminationOptions options = journalledOptions(journal);
  options.openProcessHandle = [](std::int32_t pid) { return platform::ProcessHandle::byIdOnly(pid); };
  std::vector<bool> throughDescriptor;
  options.signalProcess = [&](const platform::ProcessHandle& process, int signal) {
    throughDescriptor.push_back(process.holdsDescriptor());
    return process.sendSignal(signal);
  };
  EXPECT_TRUE(terminateConfirmedCoreProcess(core.process->processIdentifier(), directory.recordLocation(), core.record,
                                            kAlwaysOwned, options));
  EXPECT_EQ(throughDescriptor, (std::vector<bool>{false, false}));
  core.process->waitUntilExit();
  EXPECT_EQ(core.process->terminationStatus(), kKillSignal);
}

// A core that takes a second to exit after SIGTERM is well inside the
// production ladder's two seconds: it is never sent SIGKILL.
TEST(TerminateConfirmedCoreProcess, CoreExitingASecondAfterSigtermIsNeverKilled) {
  CoreRuntimeDirectory directory;
  const auto core = startRecordedCore(directory, "sigterm_exit_delay: 1.0\nsigterm_exit_status: 5");
  LadderJournal journal;
  CoreTerminationOptions options;  // production's pause, counts and interval
  const auto signal = options.signalProcess;
  options.signalProcess = [&](const platform::ProcessHandle& process, int number) {
    journal.note(number == kTerminationSignal ? "TERM" : "KILL");
    return signal(process, number);
  };
  EXPECT_TRUE(terminateConfirmedCoreProcess(core.process->processIdentifier(), directory.recordLocation(), core.record,
                                            kAlwaysOwned, options));
  EXPECT_EQ(journal.events(), std::vector<std::string>{"TERM"});
  core.process->waitUntilExit();
  EXPECT_EQ(core.process->terminationStatus(), 5);
}

// The production pause ends as soon as the process is gone: with a pause of
// two minutes, a core that exits shortly after SIGTERM is still stopped at once,
// the host's own child through the handle it holds and any other process
// through one opened for it. (Without the early end it would take two minutes.)
TEST(TerminateConfirmedCoreProcess, PauseEndsAsSoonAsTheProcessIsGone) {
  for (const bool ownChild : {false, true}) {
    SCOPED_TRACE(ownChild);
    CoreRuntimeDirectory directory;
    directory.writeConfiguration(directory.readyConfiguration("sigterm_exit_delay: 0.2"));
    auto cores = std::make_shared<OwnedCoreProcesses>();
    std::string record;
    if (ownChild) {
      record = launchedCore(launchCore(*cores, directory.path())).pidRecordContents;
    } else {
      auto launcher = std::make_shared<OwnedCoreProcesses>();
      record = launchedCore(launchCore(*launcher, directory.path())).pidRecordContents;
    }
    ASSERT_TRUE(directory.waitUntilReady());
    CoreTerminationOptions options;
    options.pollInterval = 120s;
    int opened = 0;
    if (!ownChild) {
      options.openProcessHandle = [&](std::int32_t pid) { ++opened; return platform::ProcessHandle::open(pid); };
    }
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(terminateCoreRecord(*cores, RuntimeDirectory::at(directory.path()), record, options));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(opened, ownChild ? 0 : 1);
    EXPECT_FALSE(pathEntryExists(directory.pidRecord()));
  }
}

}  // namespace
}  // namespace talven::core
