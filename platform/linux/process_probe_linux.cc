// The process probes over /proc.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <string_view>

#include "platform/linux/pidfd_linux.h"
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

std::optional<ProcessStat> readProcessStat(std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  const UniqueFd descriptor(retryOnInterrupt([&] { return ::open(procPath(pid, "stat").c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!descriptor) return std::nullopt;
  // One line of a few hundred bytes; the command name is at most 64 bytes.
  std::array<char, 4096> buffer{};
  std::size_t filled = 0;
  while (filled < buffer.size()) {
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
  const auto stat = readProcessStat(pid);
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

SystemResult sendSignal(std::int32_t pid, int signal) {
  if (pid <= 0) return SystemResult::failure(EINVAL);
  if (::kill(pid, signal) != 0) return SystemResult::failure(errno);
  return SystemResult::success();
}

bool isProcessAlive(std::int32_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  // When the state cannot be read the kill answer stands: failing closed
  // means a process is never taken for gone on a guess.
  const auto stat = readProcessStat(pid);
  return !(stat && stat->hasEnded());
}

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
  handle.openError_ = errorNumber != 0 && errorNumber != ESRCH ? errorNumber : EIO;
  return handle;
}

SystemResult ProcessHandle::sendSignal(int signal) const {
  if (pid_ == 1 || pid_ == currentProcessId()) return SystemResult::failure(EPERM);
  switch (kind_) {
    case Kind::kDescriptor:
      return process_detail::signalThroughPidfd(descriptor_.get(), signal);
    case Kind::kIdOnly:
      return platform::sendSignal(pid_, signal);
    case Kind::kUnavailable:
      return SystemResult::failure(openError_);
    case Kind::kNothing:
      break;
  }
  return SystemResult::failure(ESRCH);
}

SystemResult ProcessHandle::sendSignalToGroup(int signal) const {
  switch (kind_) {
    case Kind::kDescriptor:
      return process_detail::signalGroupThroughPidfd(descriptor_.get(), signal);
    case Kind::kIdOnly:
      return SystemResult::failure(EPERM);
    case Kind::kUnavailable:
      return SystemResult::failure(openError_);
    case Kind::kNothing:
      break;
  }
  return SystemResult::failure(ESRCH);
}

bool ProcessHandle::waitForExit(Duration timeout) const {
  if (kind_ == Kind::kNothing) return true;
  if (kind_ == Kind::kIdOnly || kind_ == Kind::kUnavailable) {
    sleepFor(timeout);
    return false;
  }
  const auto deadline = deadlineAfter(timeout);
  for (;;) {
    const auto remaining = std::max(deadline - std::chrono::steady_clock::now(), Duration::zero());
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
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

std::int32_t currentProcessId() { return ::getpid(); }

void sleepFor(Duration pause) { std::this_thread::sleep_for(pause); }

}  // namespace talven::platform
