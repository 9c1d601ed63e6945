// Signals and liveness by process id alone: a snapshot that a reused id can
// make wrong the moment after. Signals that must reach one incarnation go
// through a ProcessHandle (platform/process_handle.h) instead.
#pragma once

#include <cstdint>

#include "platform/error_or.h"

namespace talven::platform {

// kill(pid, signal), failing with its errno. A pid that is not positive
// names a process group or every process, never one process, so it is
// refused with EINVAL instead of being passed on.
SystemResult sendSignal(std::int32_t pid, int signal);
// Alive when kill(pid, 0) succeeds or fails with anything but ESRCH; a zombie
// counts as gone, since it never runs again (where nobody reaps orphans it
// would otherwise count as alive forever). A pid that is not positive is
// never alive.
bool isProcessAlive(std::int32_t pid);

}  // namespace talven::platform
