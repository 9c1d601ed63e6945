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

// mkdir with mode 0700; what stands at the name already counts as made.
SystemResult makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return SystemResult::success();
  return SystemResult::failure(errno);
}

// mkdir -p with mode 0700 for every directory it makes; fails with the errno
// of the first mkdir that failed otherwise than with EEXIST.
SystemResult makeDirectories(const std::string& path) {
  if (path == "/") return SystemResult::success();
  const auto made = makeDirectory(path);
  if (made || made.error() != ENOENT) return made;
  if (const auto parent = makeDirectories(parentDirectory(path)); !parent) return parent;
  return makeDirectory(path);
}

// "talven" in `base`, made when missing and made private when it is ours
// and nobody else may write it. The mode is changed through a descriptor of
// the very directory that was examined, so a name swapped meanwhile is
// never what is changed.
PrivateDirectory privateStateDirectoryIn(const std::string& base) {
  const std::string directory = appendPathComponent(standardizedAbsolutePath(base), "talven");
  if (const auto made = makeDirectories(directory); !made) {
    return DescribedError{made.error(), directory + " could not be created: " + errorDescription(made.error())};
  }
  const std::string refused = directory + " is not a directory of this user closed to everyone else";
  const auto opened = openDirectoryNoFollow(directory);
  if (!opened) return DescribedError{opened.error(), refused};
  const auto status = statusOfDescriptor(opened->get());
  if (!status) return DescribedError{status.error(), refused};
  if (!status->isDirectory() || status->ownerId != effectiveUserId() || status->isWritableByGroupOrOthers()) {
    return DescribedError{EPERM, refused};
  }
  if (status->hasGroupOrOtherPermissions()) {
    if (const auto changed = changeModeOfDescriptor(opened->get(), 0700); !changed) {
      return DescribedError{changed.error(),
                            directory + " could not be made private: " + errorDescription(changed.error())};
    }
  }
  return directory;
}

}  // namespace

PrivateDirectory userStateDirectory() {
  if (const auto state = absoluteEnvironmentValue("XDG_STATE_HOME")) return privateStateDirectoryIn(*state);
  auto home = userHomeStateDirectory();
  if (!home) return DescribedError{ENOENT, "neither XDG_STATE_HOME nor HOME is an absolute path"};
  return std::move(*home);
}

std::optional<PrivateDirectory> userHomeStateDirectory() {
  const auto home = absoluteEnvironmentValue("HOME");
  if (!home) return std::nullopt;
  return privateStateDirectoryIn(appendPathComponent(*home, ".local/state"));
}

std::optional<std::string> privateRuntimeDirectory() {
  const auto runtime = absoluteEnvironmentValue("XDG_RUNTIME_DIR");
  if (runtime && isPrivateDirectoryOfUser(*runtime)) return runtime;
  return std::nullopt;
}

std::optional<std::string> userTemporaryDirectory() {
  if (auto runtime = privateRuntimeDirectory()) return runtime;
  return pathOf(userStateDirectory());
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
