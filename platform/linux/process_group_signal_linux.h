// Signalling the process group a child of ours leads, on every kernel.
#pragma once

#include <sys/types.h>

#include "platform/error_or.h"

namespace talven::platform::process_detail {

// Sends `signal` to every member of the group that `leader` (our child,
// through its pidfd) leads from its launch. Through the pidfd where the
// kernel can signal a group that way (Linux 6.9 and later); elsewhere by
// the group's id, which is safe only because the caller holds the leader
// unreaped: until it is reaped its id, and so the group's, cannot be handed
// to any other process or group. A leader already reaped (by anyone) is
// refused with ESRCH on that path, since the id may name a stranger's group
// by then. ESRCH also when the group has no member left.
SystemResult signalGroupOfUnreapedChild(int leaderPidfd, pid_t leader, int signal);

}  // namespace talven::platform::process_detail
