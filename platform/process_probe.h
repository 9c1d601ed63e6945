// Read-only questions to the kernel about other processes, and signals.
//
// Every answer is a snapshot: the process may exit, and its id may be reused,
// the moment after. Callers that must not confuse two processes compare the
// start time, which a reused id never shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/duration.h"
#include "platform/error_or.h"
#include "platform/unique_fd.h"

namespace talven::platform {

// A process's start time, fixed when the process was created and the same in
// every reading, in every process that reads it, across suspend and across
// steps of the wall clock. On Linux it counts from boot, not from the epoch.
struct ProcessStartTime {
  std::int32_t pid = 0;
  std::uint64_t startSeconds = 0;
  std::uint64_t startMicroseconds = 0;  // 0 to 999999
  bool operator==(const ProcessStartTime&) const = default;
};

// What the host reads of one /proc/<pid>/stat line.
struct ProcessStat {
  std::int32_t pid = 0;
  char state = 0;                // field 3: 'R', 'S', 'Z', ...
  std::uint64_t startTicks = 0;  // field 22: clock ticks after boot

  // A zombie has ended. So has a process being reaped ('X', "dead"; 'x' on
  // older kernels): it shows so while its parent's wait copies the status
  // out, which under load can take long enough for several checks to see it.
  bool hasEnded() const { return state == 'Z' || state == 'X' || state == 'x'; }
};
// The fields of "pid (comm) state ppid ... starttime ...". The command name
// may hold spaces and parentheses, so the fields after it are counted from
// its last ")". None for text that does not have that shape.
std::optional<ProcessStat> parseProcessStat(std::string_view text);

// None when the process does not exist (or no longer does), for a pid that
// is not positive, or when the kernel's answer is for another process.
std::optional<ProcessStartTime> processStartTime(std::int32_t pid);
// The path of the process's running image (`processImagePath`'s path); none
// when it cannot be read.
std::optional<std::string> processExecutablePath(std::int32_t pid);
// The canonical absolute path of an existing file (links resolved, no "." or
// ".."); none for an empty path, a path with a NUL byte, or when the path
// cannot be resolved.
std::optional<std::string> canonicalExistingPath(const std::string& path);

// A process's image path as the kernel reports it. A removed image (the file
// was deleted or replaced after the process started) keeps the path it had,
// which was canonical then and is not resolved again: the file it named is
// gone, and whatever now sits at that path is not the running image.
struct ProcessImagePath {
  std::string path;
  bool imageRemoved = false;
};
// None when the process cannot be read.
std::optional<ProcessImagePath> processImagePath(std::int32_t pid);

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
  // Sends `signal` to the process group whose id is this process's (the
  // group a child of ours leads from its start), through the descriptor: it
  // reaches that group's members or nobody, also once the leader itself has
  // been reaped, because the descriptor keeps the group's id from being
  // handed out again. ESRCH when the group has no member left. A handle
  // without a descriptor never signals a group by id (EPERM), and a kernel
  // that cannot signal a group through a descriptor fails with EINVAL.
  SystemResult sendSignalToGroup(int signal) const;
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

// This process's own id.
std::int32_t currentProcessId();

// Pauses the calling thread; a pause that is not positive returns at once.
void sleepFor(Duration pause);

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
