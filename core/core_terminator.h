// Stopping a core: the signal ladder, its collaborators, and the stops that
// act on the tracked-core table.
//
// A signal goes only to a process whose ownership was proven again just
// before it: pids are reused, so a record and a live pid alone never justify
// one. Whenever the outcome is uncertain nothing further is sent and the PID
// record stays, so a later attempt (also by a later run of the host) can
// finish the job.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/owned_core_processes.h"
#include "core/pid_record.h"
#include "core/runtime_directory.h"
#include "platform/duration.h"
#include "platform/error_or.h"
#include "platform/process_handle.h"
#include "platform/sleep.h"

namespace talven::core {

inline constexpr int kTerminationSignal = 15;  // SIGTERM
inline constexpr int kKillSignal = 9;          // SIGKILL

// Sends `signal` to the process the handle was opened for, failing with the
// errno of the send. The handle is taken before the re-check that precedes the
// signal, so a pid reaped and reused after the re-check is never hit.
using SignalProcess = std::function<platform::SystemResult(const platform::ProcessHandle& process, int signal)>;
// Takes the handle of whatever process has `pid` now.
using OpenProcessHandle = std::function<platform::ProcessHandle(std::int32_t pid)>;
// Only ESRCH counts as gone; a process that may not be signalled is alive.
using IsProcessAlive = std::function<bool(std::int32_t pid)>;
// Asked immediately before each signal: is the process still the one the
// record names?
using CanSignalProcess = std::function<bool(std::int32_t pid, int signal)>;
// Removes the PID record once the process is gone; true when it did.
using CleanupPidRecord = std::function<bool()>;
using SleepFunction = platform::SleepFunction;

// The collaborators and timing of a stop; the defaults are production's.
struct CoreTerminationOptions {
  IdentityForProcess identityForProcess = defaultIdentityForProcess();
  SignalProcess signalProcess = defaultSignalProcess();
  IsProcessAlive isProcessAlive = defaultIsProcessAlive();
  OpenProcessHandle openProcessHandle = platform::ProcessHandle::open;
  // The pause between two liveness checks. Empty: a pause that ends as soon
  // as the process is gone (through its handle), so a core that exits at
  // once costs the stop no more than that; the counts and the interval stay
  // the upper bound either way.
  SleepFunction sleep;
  int gracefulPollCount = 21;
  int forcedPollCount = 11;
  platform::Duration pollInterval = std::chrono::milliseconds(100);

  static SignalProcess defaultSignalProcess();
  static IsProcessAlive defaultIsProcessAlive();
};

// The ladder: SIGTERM, up to `gracefulPollCount` checks, SIGKILL, up to
// `forcedPollCount` checks, each signal preceded by `canSignalProcess`. The
// process handle is opened once, before the first re-check, and carries both
// signals. Pid 1 and the host itself are never signalled. True when the
// process is proven gone and the cleanup (by default the removal of the
// record at `pidRecord` holding exactly `expectedPidContents`) succeeded;
// otherwise EPERM (a re-check failed), the errno of a refused signal,
// ETIMEDOUT (the exit was never seen) or EBUSY (the cleanup failed).
// `options.identityForProcess` is not used here: `canSignalProcess` proves.
platform::SystemResult terminateConfirmedCoreProcess(std::int32_t pid, const PidRecordLocation& pidRecord,
                                                     const std::string& expectedPidContents,
                                                     const CanSignalProcess& canSignalProcess,
                                                     const CoreTerminationOptions& options,
                                                     const CleanupPidRecord& cleanupPidRecord = nullptr);

// Stops the core of `directory`: the one its record names, or the tracked
// child when there is no record to go by. Success when no core of it is left
// running and its record is gone. Otherwise the reason the core may still
// run or its record stay, each step having logged its own line where it has
// one: EINVAL (no directory, or a text that is not a record), EIO (a record
// that cannot be read or is not one), ESTALE (the record changed before the
// stop), EPERM (ownership not proven, or legacy state of a live process),
// ETIMEDOUT (the exit was never seen), EBUSY (a core not contained or a
// record not removed), or the errno of a refused signal.
platform::SystemResult terminateCore(OwnedCoreProcesses& cores, const std::optional<RuntimeDirectory>& directory,
                                     const CoreTerminationOptions& options = {});
// Stops the core of exactly the record `expectedContents`, and only while the
// record file still holds it; the result as for terminateCore.
platform::SystemResult terminateCoreRecord(OwnedCoreProcesses& cores, const RuntimeDirectory& directory,
                                           const std::string& expectedContents,
                                           const CoreTerminationOptions& options = {});

// Checks at once, then up to `pollCount` - 1 more times with a pause of
// `pollInterval` before each (a count below 1 means one check, a negative
// pause none). True as soon as a check finds the process gone.
bool waitForCoreExit(std::int32_t pid, const IsProcessAlive& isProcessAlive, const SleepFunction& sleep,
                     int pollCount, platform::Duration pollInterval);

}  // namespace talven::core
