#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/build_settings.h"
#include "platform/directories.h"
#include "platform/file_system.h"

namespace talven::platform {

namespace {

std::optional<std::string> absoluteEnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// A real directory (not a link) of the effective user, private to it.
bool isPrivateDirectoryOfUser(const std::string& path) {
  const auto status = statusOfPathNoFollow(path);
  return status && status->isDirectory() && status->ownerId == effectiveUserId() &&
         !status->hasGroupOrOtherPermissions();
}

}  // namespace

std::optional<std::string> userTemporaryDirectory() {
  if (const auto runtime = absoluteEnvironmentValue("XDG_RUNTIME_DIR")) {
    if (isPrivateDirectoryOfUser(*runtime)) return runtime;
  }
  const std::string base = absoluteEnvironmentValue("TMPDIR").value_or("/tmp");
  const std::string directory = appendPathComponent(base, "talven-" + std::to_string(effectiveUserId()));
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!isPrivateDirectoryOfUser(directory)) return std::nullopt;
  return directory;
}

std::optional<std::string> applicationSupportDirectory() {
  if (const auto data = absoluteEnvironmentValue("XDG_DATA_HOME")) return data;
  if (const auto home = absoluteEnvironmentValue("HOME")) return appendPathComponent(*home, ".local/share");
  return std::nullopt;
}

std::optional<std::string> bundleIdentifier() {
  if (kBundleIdentifier[0] == '\0') return std::nullopt;
  return std::string(kBundleIdentifier);
}

}  // namespace talven::platform
