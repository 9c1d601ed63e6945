// Stopping the core of a runtime directory, proving ownership before every
// signal.
#include "core/core_terminator.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/pid_record.h"
#include "core/pid_record_store.h"
#include "core/runtime_directory.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "platform/process_kill.h"
#include "platform/process_probe.h"

namespace talven::core {

SignalProcess CoreTerminationOptions::defaultSignalProcess() {
  return [](const platform::ProcessHandle& process, int signal) { return process.sendSignal(signal); };
}

IsProcessAlive CoreTerminationOptions::defaultIsProcessAlive() {
  return [](std::int32_t pid) { return platform::isProcessAlive(pid); };
}

bool waitForCoreExit(std::int32_t pid, const IsProcessAlive& isProcessAlive, const SleepFunction& sleep,
                     int pollCount, platform::Duration pollInterval) {
  const int checks = pollCount < 1 ? 1 : pollCount;
  const auto pause = std::max(pollInterval, platform::Duration::zero());
  if (!isProcessAlive(pid)) return true;
  for (int check = 1; check < checks; ++check) {
    sleep(pause);
    if (!isProcessAlive(pid)) return true;
  }
  return false;
}

namespace {

struct SignalStep {
  int signal;
  int CoreTerminationOptions::*pollCount;  // checks for the exit after the signal
  const char* ownershipChangedLine;
  const char* rejectedLinePrefix;
};

constexpr SignalStep kLadder[] = {
    {kTerminationSignal, &CoreTerminationOptions::gracefulPollCount,
     "[AppDelegate] VeyraCore ownership changed before SIGTERM; preserving PID file",
     "[AppDelegate] SIGTERM was rejected (errno "},
    {kKillSignal, &CoreTerminationOptions::forcedPollCount,
     "[AppDelegate] VeyraCore ownership changed before SIGKILL; preserving PID file",
     "[AppDelegate] SIGKILL was rejected (errno "},
};

enum class StepOutcome { kSent, kGone, kRefused };
struct StepResult {
  StepOutcome outcome;
  int errorNumber = 0;  // why a refused step was refused
};

platform::SystemResult stopped() { return platform::SystemResult::success(); }
platform::SystemResult notStopped(int errorNumber) { return platform::SystemResult::failure(errorNumber); }
// A step that leaves the core gone or contained and its record removed, or not.
platform::SystemResult settled(bool done) { return done ? stopped() : notStopped(EBUSY); }

// One rung of the ladder: re-prove ownership, then signal. A process found
// gone at any point ends the ladder in the cleanup.
StepResult signalIfStillOwned(std::int32_t pid, const platform::ProcessHandle& process, const SignalStep& step,
                               const CanSignalProcess& canSignalProcess, const CoreTerminationOptions& options) {
  const bool mayNeverBeSignalled = pid <= 1 || pid == platform::currentProcessId();
  if (mayNeverBeSignalled || !canSignalProcess(pid, step.signal)) {
    if (!options.isProcessAlive(pid)) return {StepOutcome::kGone};
    platform::log(step.ownershipChangedLine);
    return {StepOutcome::kRefused, EPERM};
  }
  if (const auto sent = options.signalProcess(process, step.signal); !sent) {
    if (sent.error() == ESRCH || !options.isProcessAlive(pid)) return {StepOutcome::kGone};
    platform::log(std::string(step.rejectedLinePrefix) + std::to_string(sent.error()) + "); preserving PID file");
    return {StepOutcome::kRefused, sent.error()};
  }
  return {StepOutcome::kSent};
}

// The ladder, with the handle taken by `openProcessHandle` rather than the
// options' own, so that a stop of the host's own child need not copy them.
platform::SystemResult runLadder(std::int32_t pid, const PidRecordLocation& pidRecord,
                                 const std::string& expectedPidContents, const CanSignalProcess& canSignalProcess,
                                 const CoreTerminationOptions& options, const OpenProcessHandle& openProcessHandle,
                                 const CleanupPidRecord& cleanupPidRecord) {
  const auto cleanup = [&] {
    return settled(cleanupPidRecord ? cleanupPidRecord() : removePidFileIfMatching(pidRecord, expectedPidContents));
  };

  // Taken before the first re-check: a re-check that then succeeds proves
  // the process this handle names. A handle that could not be taken fails
  // its signal with the open's errno, not ESRCH: that proves nothing, so the
  // ladder stops there and the record stays.
  const platform::ProcessHandle process = openProcessHandle(pid);
  const auto untilTheExit = [&process](platform::Duration interval) { process.waitForExit(interval); };
  const SleepFunction pause = options.sleep ? options.sleep : SleepFunction(untilTheExit);

  for (const SignalStep& step : kLadder) {
    const StepResult sent = signalIfStillOwned(pid, process, step, canSignalProcess, options);
    switch (sent.outcome) {
      case StepOutcome::kGone: return cleanup();
      case StepOutcome::kRefused: return notStopped(sent.errorNumber);
      case StepOutcome::kSent: break;
    }
    if (waitForCoreExit(pid, options.isProcessAlive, pause, options.*step.pollCount, options.pollInterval)) {
      return cleanup();
    }
  }
  platform::log("[AppDelegate] VeyraCore exit could not be confirmed; preserving PID file");
  return notStopped(ETIMEDOUT);
}

// The stop of the core that `record`, just read from the record file as
// `expectedContents`, names: proven, signalled, and its record removed.
platform::SystemResult stopRecordedCore(OwnedCoreProcesses& cores, const RuntimeDirectory& directory,
                                        const std::string& expectedContents, const CorePidRecord& record,
                                        const CoreTerminationOptions& options) {
  const PidRecordLocation& pidRecord = directory.pidRecord;
  const std::string& executablePath = directory.executable;

  // The proof before each signal. Only a record that nobody but this user
  // could have written counts: otherwise a planted record and a "VeyraCore"
  // linked to another program would prove any process of this user.
  const auto stillOwned = [&](std::int32_t pid) {
    if (pid <= 1 || pid == platform::currentProcessId()) return false;
    const auto current = readTrustedCorePidContents(pidRecord);
    if (!current || *current != expectedContents) return false;
    return identityMatchesRecord(options.identityForProcess(pid, executablePath), record, executablePath);
  };

  if (stillOwned(record.pid)) {
    const CanSignalProcess canSignalProcess = [&](std::int32_t pid, int) { return stillOwned(pid); };
    OpenProcessHandle openProcessHandle = options.openProcessHandle;
    // The host's own child is signalled through the handle it already
    // holds, which cannot outlive the child's reaping.
    if (const auto* tracked = cores.find(directory.key);
        tracked != nullptr && tracked->pidRecordContents == expectedContents &&
        tracked->process->processIdentifier() == record.pid) {
      openProcessHandle = [child = tracked->process](std::int32_t) { return child->handle(); };
    }
    const auto ended = runLadder(record.pid, pidRecord, expectedContents, canSignalProcess, options,
                                 openProcessHandle, nullptr);
    if (ended) {
      cores.forget(directory, expectedContents);
      return ended;
    }
    return cores.containForExactStop(directory, expectedContents) == true ? stopped() : ended;
  }

  const auto contained = cores.containForExactStop(directory, expectedContents);
  if (!contained) {
    if (options.isProcessAlive(record.pid)) {
      platform::log("[AppDelegate] VeyraCore identity could not be confirmed; preserving PID file");
      return notStopped(EPERM);
    }
    return settled(removePidFileIfMatching(pidRecord, expectedContents));
  }
  return settled(*contained);
}

}  // namespace

platform::SystemResult terminateConfirmedCoreProcess(std::int32_t pid, const PidRecordLocation& pidRecord,
                                                     const std::string& expectedPidContents,
                                                     const CanSignalProcess& canSignalProcess,
                                                     const CoreTerminationOptions& options,
                                                     const CleanupPidRecord& cleanupPidRecord) {
  return runLadder(pid, pidRecord, expectedPidContents, canSignalProcess, options, options.openProcessHandle,
                   cleanupPidRecord);
}

platform::SystemResult terminateCore(OwnedCoreProcesses& cores, const std::optional<RuntimeDirectory>& directory,
                                     const CoreTerminationOptions& options) {
  if (!directory) return notStopped(EINVAL);
  std::optional<std::string> trackedContents;
  if (const auto* tracked = cores.find(directory->key)) trackedContents = tracked->pidRecordContents;
  const PidRecordLocation& pidRecord = directory->pidRecord;

  if (!pathEntryExists(pidRecord.path())) {
    const auto contained = cores.containWithoutRecord(*directory, std::nullopt);
    return settled(!contained || *contained);
  }

  const auto contents = readCorePidContents(pidRecord);
  if (!contents) {
    const auto contained = cores.containWithoutRecord(*directory, std::nullopt);
    if (!contained) {
      platform::log("[AppDelegate] VeyraCore PID file is unreadable; preserving it");
      return notStopped(EIO);
    }
    return settled(*contained);
  }

  if (trackedContents && *trackedContents != *contents) {
    platform::log("[AppDelegate] VeyraCore PID record conflicts with the tracked direct child");
    return settled(cores.containWithoutRecord(*directory, std::nullopt) == true);
  }

  if (const auto legacyPid = legacyCorePid(*contents)) {
    if (options.isProcessAlive(*legacyPid)) {
      platform::log("[AppDelegate] Legacy VeyraCore PID state has no process generation; preserving it");
      return notStopped(EPERM);
    }
    return settled(removePidFileIfMatching(pidRecord, *contents));
  }

  const auto record = CorePidRecord::fromText(*contents);
  if (!record) {
    platform::log("[AppDelegate] VeyraCore PID file is invalid; preserving it");
    return notStopped(EIO);
  }
  // The record was read just now: the proof before the first signal reads it again.
  return stopRecordedCore(cores, *directory, *contents, *record, options);
}

platform::SystemResult terminateCoreRecord(OwnedCoreProcesses& cores, const RuntimeDirectory& directory,
                                           const std::string& expectedContents, const CoreTerminationOptions& options) {
  const auto record = CorePidRecord::fromText(expectedContents);
  if (!record) return notStopped(EINVAL);
  const auto contents = readCorePidContents(directory.pidRecord);
  if (!contents || *contents != expectedContents) {
    const auto contained = cores.containForExactStop(directory, expectedContents);
    if (!contained) {
      platform::log("[AppDelegate] VeyraCore PID record changed before termination");
      return notStopped(ESTALE);
    }
    return settled(*contained);
  }
  return stopRecordedCore(cores, directory, expectedContents, *record, options);
}

}  // namespace talven::core
