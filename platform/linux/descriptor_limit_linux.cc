// Descriptors in use, from /proc/self/fd.
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/descriptor_limit.h"

namespace talven::platform {

ErrorOr<std::size_t> unusedDescriptorCount() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return ErrorOr<std::size_t>::failure(errno);
  if (limit.rlim_cur == RLIM_INFINITY) return kNoDescriptorLimit;
  DIR* listing = ::opendir("/proc/self/fd");
  if (listing == nullptr) return ErrorOr<std::size_t>::failure(errno);
  const int own = ::dirfd(listing);
  // Numbers at or above a limit lowered after they were opened take no room
  // below it.
  std::size_t used = 0;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    rlim_t number = 0;
    const char* end = entry->d_name + std::strlen(entry->d_name);
    const auto parsed = std::from_chars(entry->d_name, end, number);
    if (parsed.ec != std::errc() || parsed.ptr != end || number == static_cast<rlim_t>(own)) continue;
    if (number < limit.rlim_cur) ++used;
  }
  const int listingError = errno;
  ::closedir(listing);
  if (listingError != 0) return ErrorOr<std::size_t>::failure(listingError);
  return static_cast<std::size_t>(limit.rlim_cur) - std::min(used, static_cast<std::size_t>(limit.rlim_cur));
}

}  // namespace talven::platform
