#include "proxy/proxy_state_file.h"

#include <cerrno>

#include "platform/directories.h"
#include "platform/directory_walk.h"

namespace talven::proxy {

namespace {

constexpr const char kTalvenDirectoryName[] = "TALVEN";
// What a path found by the deep walk must end with.
constexpr const char kProxyStatePathSuffix[] = "/TALVEN/system_proxy.json";

bool isUsableEntryName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Moving the entry aside gives it a new status-change time, and nothing
// else: what was moved must otherwise be the file exactly as it was read.
bool isTheFileAsReadOnceMoved(const platform::FileStatus& moved, const platform::FileStatus& asRead) {
  platform::FileStatus expected = asRead;
  expected.statusChangeTime = moved.statusChangeTime;
  return proxyStateFileInfo(moved, expected);
}

}  // namespace

std::vector<std::string> talvenDirectoryCandidates(const std::string& applicationSupport,
                                                   const std::optional<std::string>& bundleIdentifier) {
  std::vector<std::string> directories{platform::appendPathComponent(applicationSupport, kTalvenDirectoryName)};
  if (bundleIdentifier) {
    directories.push_back(platform::appendPathComponent(
        platform::appendPathComponent(applicationSupport, *bundleIdentifier), kTalvenDirectoryName));
  }
  return directories;
}

std::vector<std::string> proxyStateFileCandidates(const std::string& applicationSupport,
                                                  const std::optional<std::string>& bundleIdentifier) {
  std::vector<std::string> candidates;
  for (const auto& directory : talvenDirectoryCandidates(applicationSupport, bundleIdentifier)) {
    candidates.push_back(platform::appendPathComponent(directory, kProxyStateFileName));
  }
  return candidates;
}

std::optional<std::string> findProxyStateFileAtFixedPlaces() {
  const auto applicationSupport = platform::applicationSupportDirectory();
  if (!applicationSupport) return std::nullopt;
  for (const auto& candidate : proxyStateFileCandidates(*applicationSupport, platform::bundleIdentifier())) {
    if (platform::pathEntryExists(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> findProxyStateFile() {
  if (auto candidate = findProxyStateFileAtFixedPlaces()) return candidate;
  const auto applicationSupport = platform::applicationSupportDirectory();
  if (!applicationSupport) return std::nullopt;
  return findProxyStateFileBelow(*applicationSupport);
}

std::optional<std::string> findProxyStateFileBelow(const std::string& root) {
  std::optional<std::string> found;
  platform::walkDirectoryTree(root, {}, [&](const platform::DirectoryWalkEntry& entry) {
    // Only the rare entry with the file's name costs more than a comparison.
    if (entry.name != kProxyStateFileName) return platform::DirectoryWalkStep::proceed;
    std::string path = platform::appendPathComponent(std::string(entry.directoryPath), std::string(entry.name));
    if (!path.ends_with(kProxyStatePathSuffix) || !platform::pathEntryExists(path)) {
      return platform::DirectoryWalkStep::proceed;
    }
    found = std::move(path);
    return platform::DirectoryWalkStep::stop;
  });
  return found;
}

platform::ErrorOr<ProxyStateFileSnapshot> readProxyStateSnapshot(const std::string& path) {
  using Result = platform::ErrorOr<ProxyStateFileSnapshot>;
  auto opened = platform::openForReadingNoFollow(path);
  if (!opened) return Result::failure(opened.error());
  platform::UniqueFd descriptor = std::move(*opened);
  const auto info = platform::statusOfDescriptor(descriptor.get());
  if (!info) return Result::failure(info.error());
  if (!info->isRegularFile()) return Result::failure(EPERM);
  if (info->ownerId != platform::effectiveUserId() || info->linkCount != 1) return Result::failure(EPERM);
  if (info->isWritableByGroupOrOthers()) return Result::failure(EPERM);
  if (info->size < 1 || info->size > kMaximumProxyStateBytes) return Result::failure(EPERM);
  auto data = platform::readExactlyThenEnd(descriptor.get(), static_cast<std::size_t>(info->size));
  if (!data) return Result::failure(data.error());
  return ProxyStateFileSnapshot{std::move(descriptor), std::move(*data), *info};
}

bool isResourceShortage(int errorNumber) {
  return errorNumber == EMFILE || errorNumber == ENFILE || errorNumber == ENOMEM;
}

ProxyStateRetirement removeProxyStateSnapshot(const ProxyStateFileSnapshot& snapshot, const std::string& path,
                                              const ProxyStateRetirementHooks& hooks) {
  ProxyStateRetirement retirement;
  const std::string name = platform::lastPathComponent(path);
  if (!isUsableEntryName(name)) return retirement;
  const auto openedDirectory = platform::openDirectory(platform::parentDirectory(path));
  if (!openedDirectory) return retirement;
  const platform::UniqueFd& directory = *openedDirectory;

  // Checked before anything moves, so that a file that is plainly not the
  // one read never leaves its name even for a moment.
  const auto opened = platform::statusOfDescriptor(snapshot.descriptor.get());
  const auto named = platform::statusOfEntryAt(directory.get(), name);
  if (!opened || !proxyStateFileInfo(*opened, snapshot.fileInfo)) return retirement;
  if (!named || !proxyStateFileInfo(*named, snapshot.fileInfo)) return retirement;
  if (hooks.beforeMovingAside) hooks.beforeMovingAside();

  const auto removal = platform::removeEntryIfExpected(
      directory.get(), name,
      [&](int directoryDescriptor, const std::string& asideName) {
        const auto moved = platform::statusOfEntryAt(directoryDescriptor, asideName);
        return moved && isTheFileAsReadOnceMoved(*moved, snapshot.fileInfo);
      },
      platform::ExactRemovalOptions{hooks.afterMovingAside, hooks.beforeUnlinking});
  if (removal.outcome != platform::ExactRemovalOutcome::removed) {
    if (!removal.asideName.empty() && !removal.putBack) retirement.strandedName = removal.asideName;
    return retirement;
  }

  // The unlink has happened; what follows proves it removed the only name of
  // that file and that nothing has taken the name since.
  const auto afterUnlink = platform::statusOfDescriptor(snapshot.descriptor.get());
  if (!afterUnlink || afterUnlink->linkCount != 0) return retirement;
  if (platform::entryExistsAt(directory.get(), name)) return retirement;

  retirement.directoryFlush = platform::flushDescriptor(directory.get());
  retirement.retired = true;
  return retirement;
}

bool proxyStateFileInfo(const platform::FileStatus& current, const platform::FileStatus& expected) {
  return current.device == expected.device && current.inode == expected.inode && current.isRegularFile() &&
         current.ownerId == expected.ownerId && current.ownerId == platform::effectiveUserId() &&
         current.linkCount == 1 && !current.isWritableByGroupOrOthers() && current.size == expected.size &&
         current.modificationTime == expected.modificationTime &&
         current.statusChangeTime == expected.statusChangeTime;
}

}  // namespace talven::proxy
