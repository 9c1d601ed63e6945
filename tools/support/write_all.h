// The write loop that the small test programs share; they stay apart from
// the host's libraries, so it is header-only and uses nothing but write(2).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace talven::tools {

// Writes all `count` bytes, going on after a signal; false once the
// descriptor takes no more (a closed pipe, a full disk). Async-signal-safe.
inline bool writeAll(int descriptor, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(descriptor, bytes, count);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written;
    count -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace talven::tools
