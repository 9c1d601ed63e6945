// Read-only questions to the kernel about other processes, and signals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talven::platform {

// A process's start time, fixed when the process was created.
struct ProcessStartTime {
  std::int32_t pid = 0;
  std::uint64_t startSeconds = 0;
  std::uint64_t startMicroseconds = 0;
};

std::optional<ProcessStartTime> processStartTime(std::int32_t pid);
// The running image of the process; none when it cannot be read.
std::optional<std::string> processExecutablePath(std::int32_t pid);
// The canonical absolute path of an existing file; none for an empty path or
// when the path cannot be resolved.
std::optional<std::string> canonicalExistingPath(const std::string& path);

// kill(pid, signal): 0 on success, -1 with errno set.
int sendSignal(std::int32_t pid, int signal);
// Alive when kill(pid, 0) succeeds or fails with anything but ESRCH; a zombie
// counts as gone, since it never runs again.
bool isProcessAlive(std::int32_t pid);

}  // namespace talven::platform
