// Where a store's restore memory lives, and the careful steps that read,
// publish, replace and retire it. One file a user and a store:
// "<state>/talven/desktop-proxy/<store>.json", <state> being $XDG_STATE_HOME
// when it is absolute, else $HOME/.local/state.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/file_system.h"
#include "tools/desktop_networksetup/restore_memory.h"

namespace talven::desktop_networksetup {

// The memory file of `storeName` for the environment's user; throws
// SettingsUnavailable when neither variable gives an absolute directory.
std::string restoreMemoryPath(const std::string& storeName);

// Tests reach the moments between the careful steps through these.
struct RestoreMemoryFileHooks {
  // Runs once the new contents are complete and flushed under their private
  // name, before they take the memory's name.
  std::function<void()> beforePublishing;
};

// Every failure throws SettingsUnavailable, and nothing is half written: a
// reader finds the old memory or the new one, or none.
class RestoreMemoryFile {
 public:
  RestoreMemoryFile(std::string path, std::string storeName, RestoreMemoryFileHooks hooks = {});

  // None when there is no memory. A memory that is not a regular file of the
  // user, with no other writer, holding a memory of this store, is refused.
  std::optional<RestoreMemory> load();

  // The first memory: published under its name only while nothing has it, so
  // a memory another run made first is never replaced by one that would
  // take the tool's own values for the user's.
  void publishFirst(const RestoreMemory& memory);
  // A later state of the memory loaded or published last, which must still
  // be the file with that name.
  void replace(const RestoreMemory& memory);
  // Removes the memory loaded or published last, and only that file.
  void retire();

 private:
  void publish(const RestoreMemory& memory, bool replacing);
  platform::UniqueFd openDirectory(bool create) const;

  std::string path_;
  std::string storeName_;
  RestoreMemoryFileHooks hooks_;
  std::optional<platform::FileStatus> known_;  // the file loaded or published last
};

}  // namespace talven::desktop_networksetup
