#include "tools/desktop_networksetup/restore_memory_lock.h"

#include <cstring>
#include <string>

#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "tools/desktop_networksetup/proxy_store.h"
#include "tools/desktop_networksetup/restore_memory_file.h"

namespace talven::desktop_networksetup {

namespace {

constexpr const char kLockName[] = "runs.lock";
constexpr std::uint32_t kLockMode = 0600;

SettingsUnavailable lockFailure(const std::string& path, const std::string& what, int errorNumber) {
  return SettingsUnavailable("the lock " + path + " " + what +
                             (errorNumber != 0 ? ": " + std::string(std::strerror(errorNumber)) : ""));
}

}  // namespace

RestoreMemoryLock::RestoreMemoryLock() {
  const std::string directory = restoreMemoryDirectory();
  // The directory is checked to be the user's alone, so nobody else can
  // put anything at the lock's name.
  const platform::UniqueFd checked = openRestoreMemoryDirectory(directory, true);
  const std::string path = platform::appendPathComponent(directory, kLockName);
  auto opened = platform::openOrCreateNoFollow(path, kLockMode);
  if (!opened) throw lockFailure(path, "cannot be opened", opened.error());
  file_ = std::move(*opened);
  const auto status = platform::statusOfDescriptor(file_.get());
  if (!status) throw lockFailure(path, "cannot be examined", status.error());
  if (!status->isRegularFile() || status->ownerId != platform::effectiveUserId() ||
      status->isWritableByGroupOrOthers()) {
    throw lockFailure(path, "is not a file of the user's own that only they can write", 0);
  }
  if (const auto locked = platform::lockExclusively(file_.get()); !locked) {
    throw lockFailure(path, "cannot be taken", locked.error());
  }
}

}  // namespace talven::desktop_networksetup
