#include "platform/linux/process_group_signal_linux.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "platform/linux/pidfd_linux.h"
#include "platform/posix_call.h"

namespace talven::platform::process_detail {

SystemResult signalGroupOfUnreapedChild(int leaderPidfd, pid_t leader, int signal) {
  const SystemResult throughPidfd = signalGroupThroughPidfd(leaderPidfd, signal);
  // EINVAL: a kernel before 6.9, without group signals through a pidfd.
  if (throughPidfd || throughPidfd.error() != EINVAL) return throughPidfd;
  if (leader <= 1) return SystemResult::failure(EINVAL);
  // Running, or exited and not yet reaped: the id is still the leader's.
  siginfo_t info{};
  if (retryOnInterrupt([&] { return ::waitid(P_PIDFD, leaderPidfd, &info, WEXITED | WNOHANG | WNOWAIT); }) != 0) {
    return SystemResult::failure(ESRCH);
  }
  if (::kill(-leader, signal) != 0) return SystemResult::failure(errno);
  return SystemResult::success();
}

}  // namespace talven::platform::process_detail
