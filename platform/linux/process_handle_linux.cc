// Process handles over pidfds.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include "platform/linux/pidfd_linux.h"
#include "platform/process_handle.h"
#include "platform/process_kill.h"
#include "platform/process_probe.h"
#include "platform/sleep.h"

namespace talven::platform {

// An id no process can have, or one the kernel reports as gone, leaves the handle at its default
// kind with only the pid filled in. A kernel without pidfds falls back to the bare id.
ProcessHandle ProcessHandle::open(std::int32_t pid) {
  ProcessHandle handle;
  handle.pid_ = pid;
  if (pid <= 0) return handle;
  auto descriptor = process_detail::openPidfd(pid);
  if (descriptor) return adopt(pid, std::move(*descriptor));
  const int error = descriptor.error();
  if (error == ENOSYS) return byIdOnly(pid);
  if (error == ESRCH) return handle;
  // Out of descriptors or memory: the process may be running all the same.
  return unavailable(pid, error);
}

// Takes ownership of the descriptor and does not check that it belongs to `pid`; the caller
// vouches for that.
ProcessHandle ProcessHandle::adopt(std::int32_t pid, UniqueFd descriptor) {
  ProcessHandle handle;
  handle.pid_ = pid;
  if (!descriptor) return handle;
  handle.kind_ = Kind::kDescriptor;
  handle.descriptor_ = std::move(descriptor);
  return handle;
}

ProcessHandle ProcessHandle::byIdOnly(std::int32_t pid) {
  ProcessHandle handle;
  handle.kind_ = Kind::kIdOnly;
  handle.pid_ = pid;
  return handle;
}

ProcessHandle ProcessHandle::unavailable(std::int32_t pid, int errorNumber) {
  ProcessHandle handle;
  handle.kind_ = Kind::kUnavailable;
  handle.pid_ = pid;
  // sendSignal() hands this number back, where ESRCH would read as a process that is gone. So
  // ESRCH and 0 become EIO, while EMFILE, say, is kept.
  handle.openError_ = errorNumber != 0 && errorNumber != ESRCH ? errorNumber : EIO;
  return handle;
}

SystemResult ProcessHandle::sendSignal(int signal) const {
  // Checked before the kind, so neither pid 1 nor this process is signalled by any route.
  if (pid_ == 1 || pid_ == currentProcessId()) return SystemResult::failure(EPERM);
  switch (kind_) {
    case Kind::kDescriptor:
      return process_detail::signalThroughPidfd(descriptor_.get(), signal);
    case Kind::kIdOnly:
      // Qualified, since the plain name would find this member function instead.
      return platform::sendSignal(pid_, signal);
    case Kind::kUnavailable:
      return SystemResult::failure(openError_);
    case Kind::kNothing:
      break;
  }
  return SystemResult::failure(ESRCH);
}

// False means no exit was seen, not that the process still runs: without a descriptor the whole
// timeout is slept and nothing is checked.
bool ProcessHandle::waitForExit(Duration timeout) const {
  if (kind_ == Kind::kNothing) return true;
  if (kind_ == Kind::kIdOnly || kind_ == Kind::kUnavailable) {
    sleepFor(timeout);
    return false;
  }
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    // Worked out afresh each round, so an interrupted poll does not lengthen the wait; ppoll
    // rejects a negative time, hence the floor at zero.
    const auto remaining = std::max(deadline - std::chrono::steady_clock::now(), Duration::zero());
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
    // 2.5 s is 2500000000 ns, split into 2 s and 500000000 ns.
    timespec pollTimeout{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
    pollfd entry{descriptor_.get(), POLLIN, 0};
    const int ready = ::ppoll(&entry, 1, &pollTimeout, nullptr);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) {
      // Without a usable descriptor the pause still lasts its time, so a
      // caller's count of checks keeps its meaning.
      sleepFor(deadline - std::chrono::steady_clock::now());
      return false;
    }
  }
}

}  // namespace talven::platform
