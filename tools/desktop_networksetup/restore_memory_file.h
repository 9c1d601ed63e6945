// Where a store's restore memory lives, and the careful steps that read,
// publish, replace and retire it. One file a user and a store:
// "<state>/talven/desktop-proxy/<store>.json", <state> being $XDG_STATE_HOME
// when it is absolute, else $HOME/.local/state.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/file_system.h"
#include "tools/desktop_networksetup/restore_memory.h"

namespace talven::desktop_networksetup {

// The memory file of `storeName` for the environment's user; throws
// SettingsUnavailable when neither variable gives an absolute directory.
std::string restoreMemoryPath(const std::string& storeName);
// The directory of every store's memory file.
std::string restoreMemoryDirectory();

// Removes what a run killed in the middle of a careful step left beside the
// memories: a memory's new state that never took its name (the store is
// written only after it has), and a memory moved aside to be retired (only
// once its store was given back). Only while the runs' lock is held, so
// that no living run is in the middle of either step.
void removeStepsLeftByKilledRuns();

// Opens the memories' directory, making the missing ones (mode 0700) when
// `create`; throws SettingsUnavailable unless it is a directory of the
// user's own that nobody else can write. Without `create`, a directory that
// does not exist gives an empty descriptor.
platform::UniqueFd openRestoreMemoryDirectory(const std::string& directoryPath, bool create);

// The largest memory file the tool reads; a change whose memory would be
// larger is refused before anything is written, so no memory is ever left
// that the tool itself would refuse.
inline constexpr std::int64_t kMaximumRestoreMemoryBytes = 64 * 1024;

// Throws SettingsUnavailable when `memory` would exceed that bound.
void ensureRestoreMemoryFits(const RestoreMemory& memory, const std::string& storeName);

// A memory file that proves nothing of what the user had: not a regular
// file of the user's own that only they can write, too large, or not a
// memory of its store. It is set aside rather than read.
class UntrustedRestoreMemory : public SettingsUnavailable {
 public:
  using SettingsUnavailable::SettingsUnavailable;
};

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
  // user, with no other writer, holding a memory of this store, throws
  // UntrustedRestoreMemory; a directory that is not the user's own throws
  // SettingsUnavailable.
  std::optional<RestoreMemory> load();

  // Moves whatever has the memory's name to a name of its own beside it
  // ("<store>.json.untrusted-<UUID>"), kept for the user to look at, so the
  // next run starts without it; returns that path.
  std::string setAside();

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

  std::string path_;
  std::string storeName_;
  RestoreMemoryFileHooks hooks_;
  std::optional<platform::FileStatus> known_;  // the file loaded or published last
};

}  // namespace talven::desktop_networksetup
