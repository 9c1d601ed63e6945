// The signal ladder and its collaborators; the entry points are members of
// the application delegate, since they act on the tracked-core table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/core_launcher.h"

namespace talven::core {

using SignalProcess = std::function<std::int32_t(std::int32_t pid, int signal)>;
using IsProcessAlive = std::function<bool(std::int32_t pid)>;
using CanSignalProcess = std::function<bool(std::int32_t pid, int signal)>;
using CleanupPidRecord = std::function<bool()>;

// The collaborators and timing of a stop; the defaults are production's.
struct CoreTerminationOptions {
  IdentityForProcess identityForProcess = defaultIdentityForProcess();
  SignalProcess signalProcess = defaultSignalProcess();
  IsProcessAlive isProcessAlive = defaultIsProcessAlive();
  SleepFunction sleep = sleepForTimeInterval;
  int gracefulPollCount = 21;
  int forcedPollCount = 11;
  double pollInterval = 0.1;

  static SignalProcess defaultSignalProcess();
  static IsProcessAlive defaultIsProcessAlive();
};

}  // namespace talven::core
