#include "tools/desktop_networksetup/restore_memory_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/directory_walk.h"
#include "platform/path.h"
#include "platform/uuid.h"

namespace talven::desktop_networksetup {

namespace {

constexpr std::uint32_t kMemoryMode = 0600;
constexpr std::uint32_t kDirectoryMode = 0700;
// The private names of a memory's new state before it takes the memory's
// name, and of a memory being retired ("." + name + mark + UUID).
constexpr char kPendingMark[] = ".pending-";
constexpr char kRetiringMark[] = ".retiring-";

std::string described(const std::string& what, int errorNumber) {
  return "the restore memory " + what + (errorNumber != 0 ? ": " + std::string(std::strerror(errorNumber)) : "");
}

SettingsUnavailable failure(const std::string& what, int errorNumber) {
  return SettingsUnavailable(described(what, errorNumber));
}

UntrustedRestoreMemory untrusted(const std::string& what, int errorNumber) {
  return UntrustedRestoreMemory(described(what, errorNumber));
}

bool isTheSameFile(const platform::FileStatus& left, const platform::FileStatus& right) {
  return left.device == right.device && left.inode == right.inode;
}

// Only the user may have written it, or it proves nothing of what they had.
bool isUsersOwnFile(const platform::FileStatus& status) {
  return status.isRegularFile() && status.ownerId == platform::effectiveUserId() && status.linkCount == 1 &&
         !status.isWritableByGroupOrOthers();
}

std::string absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || !platform::isAbsolutePath(value)) return "";
  return value;
}

// Creates each missing directory of `path` with mode 0700, as the base
// directory rules ask of a state directory nobody made yet.
void createMissingDirectories(const std::string& path) {
  if (path == "/" || platform::pathEntryExists(path)) return;
  createMissingDirectories(platform::parentDirectory(path));
  if (::mkdir(path.c_str(), kDirectoryMode) != 0 && errno != EEXIST) {
    throw failure("directory " + path + " could not be created", errno);
  }
}

}  // namespace

void ensureRestoreMemoryFits(const RestoreMemory& memory, const std::string& storeName) {
  const std::size_t size = restoreMemoryText(memory, storeName).size();
  if (size > static_cast<std::size_t>(kMaximumRestoreMemoryBytes)) {
    throw SettingsUnavailable("the restore memory of the " + storeName + " store would take " + std::to_string(size) +
                              " bytes, more than the " + std::to_string(kMaximumRestoreMemoryBytes) +
                              " it may; nothing was changed");
  }
}

void removeStepsLeftByKilledRuns() {
  const std::string directoryPath = restoreMemoryDirectory();
  const platform::UniqueFd directory = openRestoreMemoryDirectory(directoryPath, false);
  if (!directory) return;
  std::vector<std::string> leftovers;
  platform::walkDirectoryTree(directoryPath, {.skipsHiddenEntries = false}, [&](const platform::DirectoryWalkEntry& entry) {
    if (entry.kind == platform::DirectoryEntryKind::directory) return platform::DirectoryWalkStep::skipDescendants;
    const std::string_view name = entry.name;
    const bool privateName = name.starts_with(".") && (name.find(std::string(".json") + kPendingMark) != std::string_view::npos ||
                                                       name.find(std::string(".json") + kRetiringMark) != std::string_view::npos);
    if (entry.kind == platform::DirectoryEntryKind::regularFile && privateName) leftovers.emplace_back(name);
    return platform::DirectoryWalkStep::proceed;
  });
  // Nothing reads them, so one that cannot be removed only stays.
  for (const auto& name : leftovers) platform::unlinkAt(directory.get(), name);
  if (!leftovers.empty()) platform::flushDescriptor(directory.get());
}

std::string restoreMemoryPath(const std::string& storeName) {
  std::string state = absoluteVariable("XDG_STATE_HOME");
  if (state.empty()) {
    const std::string home = absoluteVariable("HOME");
    if (home.empty()) throw SettingsUnavailable("neither XDG_STATE_HOME nor HOME is an absolute directory");
    state = platform::appendPathComponent(home, ".local/state");
  }
  return platform::appendPathComponent(state, "talven/desktop-proxy/" + storeName + ".json");
}

RestoreMemoryFile::RestoreMemoryFile(std::string path, std::string storeName, RestoreMemoryFileHooks hooks)
    : path_(std::move(path)), storeName_(std::move(storeName)), hooks_(std::move(hooks)) {}

std::string restoreMemoryDirectory() { return platform::parentDirectory(restoreMemoryPath("store")); }

platform::UniqueFd openRestoreMemoryDirectory(const std::string& directoryPath, bool create) {
  if (create) createMissingDirectories(directoryPath);
  auto opened = platform::openDirectoryNoFollow(directoryPath);
  if (!opened) {
    if (!create && opened.error() == ENOENT) return platform::UniqueFd();
    throw failure("directory " + directoryPath + " cannot be opened", opened.error());
  }
  platform::UniqueFd directory = std::move(*opened);
  const auto status = platform::statusOfDescriptor(directory.get());
  if (!status) throw failure("directory " + directoryPath + " cannot be examined", status.error());
  if (!status->isDirectory() || status->ownerId != platform::effectiveUserId() ||
      status->isWritableByGroupOrOthers()) {
    throw failure("directory " + directoryPath + " is not the user's own", 0);
  }
  return directory;
}

std::optional<RestoreMemory> RestoreMemoryFile::load() {
  known_.reset();
  const platform::UniqueFd directory = openRestoreMemoryDirectory(platform::parentDirectory(path_), false);
  if (!directory) return std::nullopt;
  const std::string name = platform::lastPathComponent(path_);
  const auto opened = platform::openForReadingNoFollowAt(directory.get(), name);
  if (!opened) {
    if (opened.error() == ENOENT) return std::nullopt;
    throw untrusted(path_ + " cannot be opened", opened.error());
  }
  const platform::UniqueFd& file = *opened;
  const auto status = platform::statusOfDescriptor(file.get());
  if (!status) throw untrusted(path_ + " cannot be examined", status.error());
  if (!isUsersOwnFile(*status)) throw untrusted(path_ + " is not a file of the user's own that only they can write", 0);
  if (status->size < 1 || status->size > kMaximumRestoreMemoryBytes) {
    throw untrusted(path_ + " is empty or larger than " + std::to_string(kMaximumRestoreMemoryBytes) + " bytes", 0);
  }
  const auto bytes = platform::readExactlyThenEnd(file.get(), static_cast<std::size_t>(status->size));
  if (!bytes) throw untrusted(path_ + " cannot be read", bytes.error());
  auto memory = parseRestoreMemory(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()),
                                   storeName_);
  if (!memory) throw untrusted(path_ + " holds no memory of the " + storeName_ + " store", 0);
  known_ = *status;
  return memory;
}

std::string RestoreMemoryFile::setAside() {
  known_.reset();
  const platform::UniqueFd directory = openRestoreMemoryDirectory(platform::parentDirectory(path_), false);
  if (!directory) throw failure("directory is gone", ENOENT);
  const std::string name = platform::lastPathComponent(path_);
  const std::string asideName = name + ".untrusted-" + platform::makeUuidString();
  if (const auto moved = platform::renameExclusivelyAt(directory.get(), name, directory.get(), asideName); !moved) {
    throw failure(path_ + " could not be set aside", moved.error());
  }
  if (const auto flushed = platform::flushDescriptor(directory.get()); !flushed) {
    throw failure("directory could not be flushed", flushed.error());
  }
  return platform::appendPathComponent(platform::parentDirectory(path_), asideName);
}

void RestoreMemoryFile::publishFirst(const RestoreMemory& memory) { publish(memory, false); }

void RestoreMemoryFile::replace(const RestoreMemory& memory) { publish(memory, true); }

void RestoreMemoryFile::publish(const RestoreMemory& memory, bool replacing) {
  if (replacing && !known_) throw failure("to replace was never read", 0);
  ensureRestoreMemoryFits(memory, storeName_);
  const platform::UniqueFd directory = openRestoreMemoryDirectory(platform::parentDirectory(path_), true);
  const std::string name = platform::lastPathComponent(path_);
  const std::string temporaryName = "." + name + kPendingMark + platform::makeUuidString();

  auto created = platform::createExclusivelyAt(directory.get(), temporaryName, kMemoryMode);
  if (!created) throw failure("could not be created beside " + path_, created.error());
  const platform::UniqueFd temporary = std::move(*created);
  // A temporary that never took the name is removed, and only if it is still
  // the file made here.
  bool published = false;
  std::optional<platform::FileStatus> createdStatus;
  struct Cleanup {
    const std::function<void()> run;
    ~Cleanup() { run(); }
  } cleanup{[&] {
    if (published || !createdStatus) return;
    const auto named = platform::statusOfEntryAt(directory.get(), temporaryName);
    if (named && isTheSameFile(*named, *createdStatus)) platform::unlinkAt(directory.get(), temporaryName);
  }};

  const auto status = platform::statusOfDescriptor(temporary.get());
  if (!status) throw failure("could not be secured", status.error());
  createdStatus = *status;
  if (!status->isRegularFile() || status->ownerId != platform::effectiveUserId() || status->linkCount != 1) {
    throw failure("could not be secured", EPERM);
  }
  if (const auto forced = platform::changeModeOfDescriptor(temporary.get(), kMemoryMode); !forced) {
    throw failure("could not be secured", forced.error());
  }
  const std::string text = restoreMemoryText(memory, storeName_);
  const auto written =
      platform::writeAll(temporary.get(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  if (!written) throw failure("could not be written", written.error());
  if (*written != text.size()) throw failure("could not be written", EIO);
  const auto complete = platform::statusOfDescriptor(temporary.get());
  if (!complete || !isTheSameFile(*complete, *status) || complete->size != static_cast<std::int64_t>(text.size())) {
    throw failure("could not be completed", complete ? EIO : complete.error());
  }
  if (const auto flushed = platform::flushDescriptor(temporary.get()); !flushed) {
    throw failure("could not be flushed", flushed.error());
  }
  if (hooks_.beforePublishing) hooks_.beforePublishing();

  if (replacing) {
    // Only the file this run read or wrote is replaced; another in its place
    // is someone else's memory.
    const auto named = platform::statusOfEntryAt(directory.get(), name);
    if (!named || !isTheSameFile(*named, *known_)) throw failure(path_ + " changed while the tool ran", 0);
    if (const auto renamed = platform::renameReplacingAt(directory.get(), temporaryName, directory.get(), name);
        !renamed) {
      throw failure(path_ + " could not be replaced", renamed.error());
    }
  } else if (const auto renamed =
                 platform::renameExclusivelyAt(directory.get(), temporaryName, directory.get(), name);
             !renamed) {
    throw failure(path_ + " could not be published", renamed.error());
  }
  published = true;
  known_ = *complete;
  if (const auto flushed = platform::flushDescriptor(directory.get()); !flushed) {
    throw failure("directory could not be flushed", flushed.error());
  }
}

void RestoreMemoryFile::retire() {
  if (!known_) throw failure("to retire was never read", 0);
  const platform::UniqueFd directory = openRestoreMemoryDirectory(platform::parentDirectory(path_), false);
  if (!directory) throw failure("directory is gone", ENOENT);
  const platform::FileStatus expected = *known_;
  platform::ExactRemovalOptions options;
  options.asideMark = kRetiringMark;
  const auto removal = platform::removeEntryIfExpected(
      directory.get(), platform::lastPathComponent(path_),
      [&](int directoryDescriptor, const std::string& asideName) {
        const auto moved = platform::statusOfEntryAt(directoryDescriptor, asideName);
        return moved && isTheSameFile(*moved, expected);
      },
      options);
  if (removal.outcome != platform::ExactRemovalOutcome::removed) {
    throw failure(path_ + " could not be retired", removal.error);
  }
  known_.reset();
  if (const auto flushed = platform::flushDescriptor(directory.get()); !flushed) {
    throw failure("directory could not be flushed", flushed.error());
  }
}

}  // namespace talven::desktop_networksetup
