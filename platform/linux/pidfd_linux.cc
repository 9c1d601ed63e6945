#include "platform/linux/pidfd_linux.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace talven::platform::process_detail {

// Through syscall(2): glibc 2.36 declares these wrappers without C linkage,
// so C++ callers cannot link against them.
ErrorOr<UniqueFd> openPidfd(pid_t pid) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return ErrorOr<UniqueFd>::failure(errno);
  return pidfd;
}

SystemResult signalThroughPidfd(int pidfd, int signal) {
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) != 0) return SystemResult::failure(errno);
  return SystemResult::success();
}

SystemResult signalGroupThroughPidfd(int pidfd, int signal) {
  // Not in Debian 12's kernel headers.
  constexpr unsigned kSignalProcessGroup = 1u << 2;
  if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, kSignalProcessGroup) != 0) {
    return SystemResult::failure(errno);
  }
  return SystemResult::success();
}

}  // namespace talven::platform::process_detail
