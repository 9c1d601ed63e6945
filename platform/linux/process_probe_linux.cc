// The process probes over /proc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "platform/posix_call.h"
#include "platform/process_probe.h"
#include "platform/unique_fd.h"

namespace talven::platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string procPath(std::int32_t pid, const char* entry) {
  std::array<char, 32> digits{};
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), pid).ptr;
  std::string path = "/proc/";
  path.append(digits.data(), end);
  path += '/';
  path += entry;
  return path;
}

template <typename Number>
bool parseDecimal(std::string_view text, Number& value) {
  if (text.empty()) return false;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::optional<ProcessStat> processStat(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const UniqueFd descriptor(retryOnInterrupt([&] { return ::open(procPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!descriptor) return std::nullopt;
  // One line of a few hundred bytes; the command name is at most 64 bytes.
  std::array<char, 4096> buffer{};
  std::size_t filled = 0;
  // The file is that one line: a read that ends with its line break has
  // all of it, and one more read would only confirm the end.
  while (filled < buffer.size() && (filled == 0 || buffer[filled - 1] != '\n')) {
    const ssize_t count = retryOnInterrupt(
        [&] { return ::read(descriptor.get(), buffer.data() + filled, buffer.size() - filled); });
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  if (filled == buffer.size()) return std::nullopt;
  auto stat = parseProcessStat(std::string_view(buffer.data(), filled));
  if (!stat || stat->pid != pid) return std::nullopt;
  return stat;
}

namespace {

std::uint64_t ticksPerSecond() {
  static const std::uint64_t ticks = [] {
    const long value = ::sysconf(_SC_CLK_TCK);
    return value > 0 ? static_cast<std::uint64_t>(value) : 100;
  }();
  return ticks;
}

}  // namespace

std::optional<ProcessStat> parseProcessStat(std::string_view text) {
  ProcessStat stat;
  const auto firstSpace = text.find(' ');
  if (firstSpace == std::string_view::npos || !parseDecimal(text.substr(0, firstSpace), stat.pid)) {
    return std::nullopt;
  }
  const auto lastParenthesis = text.rfind(')');
  if (lastParenthesis == std::string_view::npos || lastParenthesis < firstSpace) return std::nullopt;
  std::string_view rest = text.substr(lastParenthesis + 1);
  // Field 3 (the state) is the first after the name; field 22 the start time.
  constexpr int kStateField = 3;
  constexpr int kStartTimeField = 22;
  int field = kStateField;
  while (field <= kStartTimeField) {
    if (rest.empty() || rest.front() != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (field == kStateField) {
      if (value.size() != 1) return std::nullopt;
      stat.state = value.front();
    } else if (field == kStartTimeField) {
      const std::string_view ticks = value.size() > 0 && value.back() == '\n' ? value.substr(0, value.size() - 1) : value;
      if (!parseDecimal(ticks, stat.startTicks)) return std::nullopt;
    }
    rest.remove_prefix(end);
    ++field;
  }
  return stat;
}

std::optional<ProcessStartTime> processStartTime(std::int32_t pid) {
  const auto stat = processStat(pid);
  if (!stat) return std::nullopt;
  const std::uint64_t perSecond = ticksPerSecond();
  return ProcessStartTime{pid, stat->startTicks / perSecond, stat->startTicks % perSecond * 1000000 / perSecond};
}

std::optional<ProcessImagePath> processImagePath(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string link = procPath(pid, "exe");
  std::array<char, 4097> buffer{};
  const ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (length <= 0 || static_cast<std::size_t>(length) == buffer.size()) return std::nullopt;
  std::string path(buffer.data(), static_cast<std::size_t>(length));
  if (!path.ends_with(kDeletedSuffix)) return ProcessImagePath{std::move(path), false};
  // The kernel marks a removed image this way, but a file may also be named
  // so: only a file of that name that is the running image itself (same
  // device and inode) keeps the suffix as part of its name.
  struct stat image {};
  struct stat named {};
  if (::stat(link.c_str(), &image) == 0 && ::stat(path.c_str(), &named) == 0 && image.st_dev == named.st_dev &&
      image.st_ino == named.st_ino) {
    return ProcessImagePath{std::move(path), false};
  }
  path.resize(path.size() - kDeletedSuffix.size());
  return ProcessImagePath{std::move(path), true};
}

std::optional<std::string> processExecutablePath(std::int32_t pid) {
  auto image = processImagePath(pid);
  if (!image) return std::nullopt;
  return std::move(image->path);
}

std::optional<std::string> canonicalExistingPath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string canonical(resolved);
  std::free(resolved);
  return canonical;
}

std::int32_t currentProcessId() { return ::getpid(); }

}  // namespace talven::platform
