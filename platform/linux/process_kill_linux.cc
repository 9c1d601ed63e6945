// Signals and liveness by process id.
#include <signal.h>

#include <cerrno>

#include "platform/process_kill.h"
#include "platform/process_probe.h"

namespace talven::platform {

SystemResult sendSignal(std::int32_t pid, int signal) {
  if (pid <= 0) return SystemResult::failure(EINVAL);
  if (::kill(pid, signal) != 0) return SystemResult::failure(errno);
  return SystemResult::success();
}

bool isProcessAlive(std::int32_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // When the state cannot be read the kill answer stands: failing closed
  // means a process is never taken for gone on a guess.
  const auto stat = processStat(pid);
  return !(stat && stat->hasEnded());
}

}  // namespace talven::platform
