// Descriptors in use, from /proc/self/fd, and the quick look at the numbers
// just below the limit.
#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

#include <array>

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

namespace {

// As many as the launcher asks for, and a few more.
constexpr std::size_t kLargestQuickLook = 64;

// True when none of the `count` numbers just below `limit` is open: poll
// marks each that names no descriptor as invalid.
bool topNumbersAreFree(rlim_t limit, std::size_t count) {
  if (count > kLargestQuickLook || limit < count) return false;
  std::array<pollfd, kLargestQuickLook> numbers{};
  for (std::size_t index = 0; index < count; ++index) {
    numbers[index].fd = static_cast<int>(limit - count + index);
  }
  if (::poll(numbers.data(), count, 0) != static_cast<int>(count)) return false;
  return std::all_of(numbers.begin(), numbers.begin() + static_cast<std::ptrdiff_t>(count),
                     [](const pollfd& number) { return number.revents == POLLNVAL; });
}

}  // namespace

ErrorOr<bool> hasUnusedDescriptors(std::size_t count) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return ErrorOr<bool>::failure(errno);
  if (limit.rlim_cur == RLIM_INFINITY || count == 0 || topNumbersAreFree(limit.rlim_cur, count)) return true;
  const auto unused = unusedDescriptorCount();
  if (!unused) return ErrorOr<bool>::failure(unused.error());
  return *unused >= count;
}

}  // namespace talven::platform
