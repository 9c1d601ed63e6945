// The saved proxy state file: where it is looked for, the safe open and
// read, and its retirement, which unlinks exactly the file that was read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/unique_fd.h"

namespace talven::proxy {

inline constexpr const char kProxyStateDirectoryName[] = "TALVEN";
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

// The fixed places, in the order they are tried: Application Support +
// "TALVEN/system_proxy.json", then, with a bundle identifier, Application
// Support + "<bundle identifier>/TALVEN/system_proxy.json".
std::vector<std::string> proxyStateFileCandidates(const std::string& applicationSupport,
                                                  const std::optional<std::string>& bundleIdentifier);

// The first fixed candidate that is present, or else the first entry of a
// deep walk of Application Support (hidden entries neither reported nor
// entered) whose path ends in "/TALVEN/system_proxy.json". A candidate whose
// presence cannot be ruled out (lstat fails other than with ENOENT) is
// returned too, so that the safe open refuses it and the restore fails
// closed. None without Application Support or without a match.
std::optional<std::string> findProxyStateFile();

// Only the deep walk below `root`; none when `root` cannot be walked.
std::optional<std::string> findProxyStateFileBelow(const std::string& root);

// Opens without following a final link and reads the whole file; none unless
// it is a regular file of the effective user with one link, writable by
// neither group nor others, of 1 byte to 1 MiB, that neither shrank nor grew
// while being read.
std::optional<ProxyStateFileSnapshot> readProxyStateSnapshot(const std::string& path);

// Unlinks `path` only when both the open file and what the name now refers
// to are still the unchanged file that was read, then proves that no other
// name for it remains and that nothing took the name's place. True only then;
// false may come after the unlink (a second link appeared, the name returned).
bool removeProxyStateSnapshot(const ProxyStateFileSnapshot& snapshot, const std::string& path);

// Same device and inode, still a regular file of the effective user with one
// link, writable by neither group nor others, and the same size, modification
// time and status-change time as when it was read.
bool proxyStateFileInfo(const platform::FileStatus& current, const platform::FileStatus& expected);

}  // namespace talven::proxy
