// The saved proxy state file: where it is looked for, the safe open and
// read, and its retirement, which unlinks exactly the file that was read.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_or.h"
#include "platform/file_system.h"
#include "platform/unique_fd.h"

namespace talven::proxy {

inline constexpr const char kProxyStateFileName[] = "system_proxy.json";
// An empty file is refused as well.
inline constexpr std::int64_t kMaximumProxyStateBytes = 1'048'576;

// The file as it was read. It keeps the file open for its whole life, so that
// retirement can prove the directory entry still names this very file.
// Move-only; destroying it closes the descriptor.
struct ProxyStateFileSnapshot {
  platform::UniqueFd descriptor;
  std::vector<std::uint8_t> data;  // exactly fileInfo.size bytes
  platform::FileStatus fileInfo;   // taken on the descriptor before reading
};

// The TALVEN directories, in the order they are tried by the snapshot search
// and by the termination sequence: Application Support + "TALVEN", then,
// with a bundle identifier, Application Support + "<bundle identifier>/TALVEN".
std::vector<std::string> talvenDirectoryCandidates(const std::string& applicationSupport,
                                                   const std::optional<std::string>& bundleIdentifier);

// The fixed places of the snapshot: "system_proxy.json" in each TALVEN
// directory candidate, in the same order.
std::vector<std::string> proxyStateFileCandidates(const std::string& applicationSupport,
                                                  const std::optional<std::string>& bundleIdentifier);

// The first fixed candidate that is present, with the same rule for a
// candidate whose presence cannot be ruled out (lstat fails other than with
// ENOENT): returned, so that the safe open refuses it. Only the places where
// a snapshot is written, so it costs two lstat calls however full
// Application Support is; none without Application Support or a candidate.
std::optional<std::string> findProxyStateFileAtFixedPlaces();

// The first fixed candidate that is present, or else the first entry of a
// deep walk of Application Support (hidden entries neither reported nor
// entered) whose path ends in "/TALVEN/system_proxy.json". A candidate whose
// presence cannot be ruled out (lstat fails other than with ENOENT) is
// returned too, so that the safe open refuses it and the restore fails
// closed. None without Application Support or without a match.
std::optional<std::string> findProxyStateFile();

// Only the deep walk below `root`; none when `root` cannot be walked.
std::optional<std::string> findProxyStateFileBelow(const std::string& root);

// Opens without following a final link and reads the whole file; fails
// unless it is a regular file of the effective user with one link, writable
// by neither group nor others, of 1 byte to 1 MiB, that neither shrank nor
// grew while being read. The failure is the errno of the call that failed
// (ELOOP for a link, EMFILE when the host is out of descriptors...), or
// EPERM when the file opened but is not one to trust.
platform::ErrorOr<ProxyStateFileSnapshot> readProxyStateSnapshot(const std::string& path);

// The failures that say nothing of the file: the host lacked descriptors or
// memory to read it.
bool isResourceShortage(int errorNumber);

// The moments of a retirement at which a concurrent writer matters; tests
// use them to put a writer's file there. Production passes none.
struct ProxyStateRetirementHooks {
  // The name was seen to hold the file as read; it is about to be moved aside.
  std::function<void()> beforeMovingAside;
  // The entry is under its private name and about to be examined there.
  std::function<void(const std::string& asideName)> afterMovingAside;
  // It was found to be the file as read and is about to be unlinked.
  std::function<void(const std::string& asideName)> beforeUnlinking;
};

// What a retirement found. Only `retired` says whether the snapshot is gone;
// the rest are what happened on the way that the caller reports.
struct ProxyStateRetirement {
  // The very file that was read was unlinked, no other name for it remains
  // and nothing has taken its name.
  bool retired = false;
  // A writer's file that took the name during the retirement was moved aside
  // and could not get the name back: it is kept under this hidden name in
  // the same directory. Empty otherwise.
  std::string strandedName;
  // The flush of the directory after the unlink; its failure does not undo
  // the retirement.
  platform::SystemResult directoryFlush = platform::SystemResult::success();

  explicit operator bool() const { return retired; }
};

// Retires exactly the file that was read: the open file must be unchanged,
// the name must still hold it, and the entry is then moved aside exclusively
// and unlinked only when what was moved is that file; anything else is put
// back under the name, so a writer's new snapshot is never the file removed.
// The directory is opened the way the read resolved it, through a linked
// parent, while a link as the last component is never taken for the file.
// Afterwards no other name for the file may remain and nothing may have
// taken the name. Retired only then; a refusal may come after the unlink (a
// second link appeared, a writer's new file took the name).
ProxyStateRetirement removeProxyStateSnapshot(const ProxyStateFileSnapshot& snapshot, const std::string& path,
                                              const ProxyStateRetirementHooks& hooks = {});

// Same device and inode, still a regular file of the effective user with one
// link, writable by neither group nor others, and the same size, modification
// time and status-change time as when it was read.
bool proxyStateFileInfo(const platform::FileStatus& current, const platform::FileStatus& expected);

}  // namespace talven::proxy
