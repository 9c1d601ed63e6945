// Read-only questions to the kernel about processes: their start times and
// running images, read from /proc.
//
// Every answer is a snapshot: the process may exit, and its id may be reused,
// the moment after. Callers that must not confuse two processes compare the
// start time, which a reused id never shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>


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

// The process's stat line; none when the process does not exist (or no
// longer does), for a pid that is not positive, or when the kernel's answer
// is for another process.
std::optional<ProcessStat> processStat(std::int32_t pid);

// None as for processStat.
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

// This process's own id.
std::int32_t currentProcessId();

}  // namespace talven::platform
