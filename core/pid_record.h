// The PID record of a launched core, the legacy PID file, and the identity of
// a live process.
//
// A process id alone cannot name a process: ids are reused. A record binds
// the id to the start time of the process incarnation, and the identity probe
// adds the canonical path of its running image, so a record is matched only
// by the very process it was written for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace talven::core {

// One incarnation of a process.
struct CoreProcessGeneration {
  std::int32_t pid = 0;
  std::uint64_t startSeconds = 0;
  std::uint64_t startMicroseconds = 0;
  bool operator==(const CoreProcessGeneration&) const = default;
};

// Whether a start time can name a process incarnation: a kernel never
// reports second 0, and a microseconds part of a whole second or more would
// let two spellings name one instant.
bool isRecordableStartTime(std::uint64_t startSeconds, std::uint64_t startMicroseconds);

// The parsed "v2" record: "v2 <pid> <startSeconds> <startMicroseconds>\n".
// One obtained from text has pid at least 2, startSeconds at least 1 and
// startMicroseconds at most 999999; its text is exactly `serialized()`.
struct CorePidRecord {
  std::int32_t pid = 0;
  std::uint64_t startSeconds = 0;
  std::uint64_t startMicroseconds = 0;

  CorePidRecord(std::int32_t pid, std::uint64_t startSeconds, std::uint64_t startMicroseconds)
      : pid(pid), startSeconds(startSeconds), startMicroseconds(startMicroseconds) {}
  // The record in `text`, or none when it is not byte for byte canonical.
  static std::optional<CorePidRecord> fromText(const std::string& text);

  // The canonical text; the only key under which the core is later named.
  std::string serialized() const;
  bool operator==(const CorePidRecord&) const = default;
};

// A live process as confirmed by the identity probe. `executablePath` is the
// expected path exactly as the caller passed it, not its canonical form.
struct CoreProcessIdentity {
  std::int32_t pid = 0;
  std::string executablePath;
  std::uint64_t startSeconds = 0;
  std::uint64_t startMicroseconds = 0;
  bool operator==(const CoreProcessIdentity&) const = default;
};

// A probed image path. The path of a removed image (deleted or replaced on
// disk after the process started, as an update does) is the canonical path
// it had, compared as it stands: resolving it again would find whatever now
// sits there, not the running image. The kernel's path of a running image is
// canonical already (it names the file by its own entries, never through a
// link), so it too is compared as it stands, and a probe resolves only the
// expected path.
struct ProbedExecutablePath {
  ProbedExecutablePath(std::string path, bool imageRemoved = false)  // NOLINT: a plain path converts
      : path(std::move(path)), imageRemoved(imageRemoved) {}
  std::string path;
  bool imageRemoved = false;
  bool canonical = false;

  bool comparedAsItStands() const { return imageRemoved || canonical; }
};

using GenerationForProcess = std::function<std::optional<CoreProcessGeneration>(std::int32_t pid)>;
using ExecutablePathForProcess = std::function<std::optional<ProbedExecutablePath>(std::int32_t pid)>;
using IdentityForProcess = std::function<std::optional<CoreProcessIdentity>(
    std::int32_t pid, const std::string& expectedExecutablePath)>;

// The process id of a legacy PID file ("<pid>\n", canonical decimal, at
// least 2), or none. Such a file carries no generation.
std::optional<std::int32_t> legacyCorePid(const std::string& text);

// Reads the process's generation twice with its executable path in between,
// so a pid reused during the probe fails it. Absent probes read the kernel.
std::optional<CoreProcessIdentity> currentCoreProcessIdentity(
    std::int32_t pid, const std::string& expectedExecutablePath,
    const GenerationForProcess& generationForProcess = nullptr,
    const ExecutablePathForProcess& executablePathForProcess = nullptr);

// The probe with the kernel's readings; the default `identityForProcess`.
IdentityForProcess defaultIdentityForProcess();

// The kernel's readings, the defaults of the two probes above. The start time
// is that of the process incarnation, the same in every reading; the path is
// that of the running image, marked when that file has since been removed.
std::optional<CoreProcessGeneration> kernelGenerationForProcess(std::int32_t pid);
std::optional<ProbedExecutablePath> kernelExecutablePathForProcess(std::int32_t pid);

// The canonical absolute path of an existing file, links resolved; none for
// an empty path or one that does not resolve. The probe compares paths only
// in this form, so a runtime directory reached through a link still matches.
std::optional<std::string> canonicalExistingPath(const std::string& path);

// The match rule: the probe, asked for the record's pid and `expectedExecutablePath`,
// confirms a process with the same pid, path text and start time.
bool identityMatchesRecord(const std::optional<CoreProcessIdentity>& identity,
                           const CorePidRecord& record, const std::string& expectedExecutablePath);

}  // namespace talven::core
