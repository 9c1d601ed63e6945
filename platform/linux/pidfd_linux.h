// Process descriptors (pidfds): a pidfd names one process incarnation, so a
// signal through it never reaches a process that later took the same pid.
#pragma once

#include <sys/types.h>

#include "platform/error_or.h"
#include "platform/unique_fd.h"

namespace talven::platform::process_detail {

// pidfd_open(pid, 0): fails with ESRCH once the process is gone, ENOSYS on a
// kernel without pidfds.
ErrorOr<UniqueFd> openPidfd(pid_t pid);
// pidfd_send_signal(pidfd, signal, nullptr, 0).
SystemResult signalThroughPidfd(int pidfd, int signal);
// pidfd_send_signal(pidfd, signal, nullptr, PIDFD_SIGNAL_PROCESS_GROUP): every
// member of the group whose id is the pidfd's process's, or ESRCH when it has
// none. EINVAL on a kernel older than 6.9, which has no such flag.
SystemResult signalGroupThroughPidfd(int pidfd, int signal);

}  // namespace talven::platform::process_detail
