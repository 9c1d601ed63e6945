#include "core/pid_record.h"

#include <charconv>
#include <string_view>
#include <vector>

#include "platform/process_probe.h"

namespace talven::core {
namespace {

// Decimal digits only; the callers' final comparison with the canonical text
// is what rejects every other spelling.
template <typename Number>
std::optional<Number> parseDecimal(std::string_view text) {
  Number value{};
  if (text.empty()) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> splitAtEverySpace(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto space = text.find(' ', start);
    if (space == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, space - start));
    start = space + 1;
  }
}

}  // namespace

bool isRecordableStartTime(std::uint64_t startSeconds, std::uint64_t startMicroseconds) {
  return startSeconds != 0 && startMicroseconds < 1000000;
}

std::string CorePidRecord::serialized() const {
  return "v2 " + std::to_string(pid) + " " + std::to_string(startSeconds) + " " + std::to_string(startMicroseconds) +
         "\n";
}

std::optional<CorePidRecord> CorePidRecord::fromText(const std::string& text) {
  const auto parts = splitAtEverySpace(text);
  if (parts.size() != 4 || parts[0] != "v2") return std::nullopt;
  const auto pid = parseDecimal<std::int32_t>(parts[1]);
  if (!pid || *pid < 2) return std::nullopt;
  const auto startSeconds = parseDecimal<std::uint64_t>(parts[2]);
  const std::string_view last = parts[3];
  if (!startSeconds || last.empty() || last.back() != '\n') return std::nullopt;
  const auto startMicroseconds = parseDecimal<std::uint64_t>(last.substr(0, last.size() - 1));
  if (!startMicroseconds || !isRecordableStartTime(*startSeconds, *startMicroseconds)) return std::nullopt;
  CorePidRecord record(*pid, *startSeconds, *startMicroseconds);
  if (record.serialized() != text) return std::nullopt;
  return record;
}

std::optional<std::int32_t> legacyCorePid(const std::string& text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  const auto pid = parseDecimal<std::int32_t>(std::string_view(text).substr(0, text.size() - 1));
  if (!pid || *pid < 2) return std::nullopt;
  if (std::to_string(*pid) + "\n" != text) return std::nullopt;
  return pid;
}

std::optional<CoreProcessGeneration> kernelGenerationForProcess(std::int32_t pid) {
  const auto start = platform::processStartTime(pid);
  if (!start || start->pid != pid) return std::nullopt;
  return CoreProcessGeneration{start->pid, start->startSeconds, start->startMicroseconds};
}

std::optional<ProbedExecutablePath> kernelExecutablePathForProcess(std::int32_t pid) {
  auto image = platform::processImagePath(pid);
  if (!image) return std::nullopt;
  ProbedExecutablePath probed(std::move(image->path), image->imageRemoved);
  probed.canonical = true;
  return probed;
}

std::optional<std::string> canonicalExistingPath(const std::string& path) {
  return platform::canonicalExistingPath(path);
}

std::optional<CoreProcessIdentity> currentCoreProcessIdentity(std::int32_t pid,
                                                              const std::string& expectedExecutablePath,
                                                              const GenerationForProcess& generationForProcess,
                                                              const ExecutablePathForProcess& executablePathForProcess) {
  const auto readGeneration = [&](std::int32_t process) {
    return generationForProcess ? generationForProcess(process) : kernelGenerationForProcess(process);
  };
  const auto readExecutablePath = [&](std::int32_t process) {
    return executablePathForProcess ? executablePathForProcess(process) : kernelExecutablePathForProcess(process);
  };

  const auto first = readGeneration(pid);
  if (!first) return std::nullopt;
  // Read between the two generations: a pid reused meanwhile makes them differ.
  const auto probedPath = readExecutablePath(pid);
  if (!probedPath) return std::nullopt;
  const auto second = readGeneration(pid);
  if (!second) return std::nullopt;
  const auto canonicalProbedPath =
      probedPath->comparedAsItStands() ? std::optional<std::string>(probedPath->path)
                                       : canonicalExistingPath(probedPath->path);
  if (!canonicalProbedPath) return std::nullopt;
  const auto canonicalExpectedPath = canonicalExistingPath(expectedExecutablePath);
  if (!canonicalExpectedPath) return std::nullopt;

  if (!(*first == *second) || first->pid != pid) return std::nullopt;
  if (!isRecordableStartTime(first->startSeconds, first->startMicroseconds)) return std::nullopt;
  if (*canonicalProbedPath != *canonicalExpectedPath) return std::nullopt;
  return CoreProcessIdentity{pid, expectedExecutablePath, first->startSeconds, first->startMicroseconds};
}

IdentityForProcess defaultIdentityForProcess() {
  return [](std::int32_t pid, const std::string& expectedExecutablePath) {
    return currentCoreProcessIdentity(pid, expectedExecutablePath);
  };
}

bool identityMatchesRecord(const std::optional<CoreProcessIdentity>& identity, const CorePidRecord& record,
                           const std::string& expectedExecutablePath) {
  return identity && identity->pid == record.pid && identity->executablePath == expectedExecutablePath &&
         identity->startSeconds == record.startSeconds && identity->startMicroseconds == record.startMicroseconds;
}

}  // namespace talven::core
