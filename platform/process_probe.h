// Read-only questions to the kernel about other processes, and signals.
//
// Every answer is a snapshot: the process may exit, and its id may be reused,
// the moment after. Callers that must not confuse two processes compare the
// start time, which a reused id never shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// None when the process does not exist (or no longer does), for a pid that
// is not positive, or when the kernel's answer is for another process.
std::optional<ProcessStartTime> processStartTime(std::int32_t pid);
// The path of the process's running image; none when it cannot be read, or
// when the image file has been removed since the process started.
std::optional<std::string> processExecutablePath(std::int32_t pid);
// The canonical absolute path of an existing file (links resolved, no "." or
// ".."); none for an empty path, a path with a NUL byte, or when the path
// cannot be resolved.
std::optional<std::string> canonicalExistingPath(const std::string& path);

// kill(pid, signal): 0 on success, -1 with errno set. A pid that is not
// positive names a process group or every process, never one process, so it
// is refused with EINVAL instead of being passed on.
int sendSignal(std::int32_t pid, int signal);
// Alive when kill(pid, 0) succeeds or fails with anything but ESRCH; a zombie
// counts as gone, since it never runs again (where nobody reaps orphans it
// would otherwise count as alive forever). A pid that is not positive is
// never alive.
bool isProcessAlive(std::int32_t pid);

}  // namespace talven::platform
