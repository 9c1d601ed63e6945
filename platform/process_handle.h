// A handle on one process incarnation, so that signals and waits reach the
// process it was taken for or nobody.
#pragma once

#include <cstdint>

#include "platform/duration.h"
#include "platform/error_or.h"
#include "platform/unique_fd.h"

namespace talven::platform {

// One process incarnation, taken by its id (a pidfd on Linux). Once opened it
// never names another process, however the id is reused later, so a signal
// through it reaches the process it was opened for or nobody. Opened before
// an identity proof that then succeeds, it names the proven process: the
// proven process started before the handle was taken. Move-only.
class ProcessHandle {
 public:
  ProcessHandle() = default;  // names nothing: every signal fails with ESRCH

  // The handle for whatever process has `pid` now. Where the system has no
  // such handles (ENOSYS) it falls back to the id alone, as `byIdOnly` does.
  // A pid that is not positive, or a process the kernel reports gone
  // (ESRCH), gives a handle that names nothing. Any other failure (EMFILE,
  // ENFILE, ENOMEM...) proves nothing about the process and gives an
  // `unavailable` handle.
  static ProcessHandle open(std::int32_t pid);
  // Takes over a descriptor already opened for `pid`.
  static ProcessHandle adopt(std::int32_t pid, UniqueFd descriptor);
  // No handle, only the id: signals go by kill(2) and pauses are not cut short.
  static ProcessHandle byIdOnly(std::int32_t pid);
  // A handle that could not be taken for a process that may well be running:
  // every signal fails with `errorNumber`, never with ESRCH, so a caller
  // never takes the process for gone, and pauses last their whole time.
  static ProcessHandle unavailable(std::int32_t pid, int errorNumber);

  // The id it was opened for (also when it names nothing).
  std::int32_t pid() const { return pid_; }
  // True when signals go through a descriptor rather than the id.
  bool holdsDescriptor() const { return descriptor_.valid(); }

  // Fails with ESRCH once the process has ended or when the handle names
  // nothing, with the failure of the open for an unavailable handle, and
  // otherwise with the errno of the send. Pid 1 and this process itself are
  // refused with EPERM; by id, a pid that is not positive with EINVAL.
  SystemResult sendSignal(int signal) const;
  // Waits up to `timeout` for the process to end; true as soon as it has
  // (a zombie has ended). A timeout that is not positive only looks. Without a
  // descriptor it pauses the whole time and answers false, leaving the
  // question to the caller's liveness check.
  bool waitForExit(Duration timeout) const;

 private:
  enum class Kind { kNothing, kDescriptor, kIdOnly, kUnavailable };
  Kind kind_ = Kind::kNothing;
  std::int32_t pid_ = 0;
  int openError_ = 0;  // for kUnavailable
  UniqueFd descriptor_;
};
}  // namespace talven::platform
