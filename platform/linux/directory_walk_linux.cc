#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <vector>

#include "platform/directory_walk.h"
#include "platform/posix_call.h"

namespace talven::platform {

namespace {

struct DirectoryStreamCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};
using DirectoryStream = std::unique_ptr<DIR, DirectoryStreamCloser>;

// Takes ownership of `descriptor` in every case.
DirectoryStream streamOf(int descriptor) {
  if (descriptor < 0) return nullptr;
  DIR* stream = ::fdopendir(descriptor);
  if (stream == nullptr) ::close(descriptor);
  return DirectoryStream(stream);
}

DirectoryEntryKind kindOfMode(mode_t mode) {
  if (S_ISDIR(mode)) return DirectoryEntryKind::directory;
  if (S_ISREG(mode)) return DirectoryEntryKind::regularFile;
  if (S_ISLNK(mode)) return DirectoryEntryKind::symbolicLink;
  return DirectoryEntryKind::other;
}

// The kind from the listing itself; only file systems that leave it unknown
// cost a status call.
std::optional<DirectoryEntryKind> kindOf(DIR* stream, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR: return DirectoryEntryKind::directory;
    case DT_REG: return DirectoryEntryKind::regularFile;
    case DT_LNK: return DirectoryEntryKind::symbolicLink;
    case DT_UNKNOWN: break;
    default: return DirectoryEntryKind::other;
  }
  struct stat info {};
  if (::fstatat(::dirfd(stream), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return kindOfMode(info.st_mode);
}

bool isDotOrDotDot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

struct Level {
  DirectoryStream stream;
  std::size_t pathLength;  // of the shared path buffer while this level is read
};

}  // namespace

bool walkDirectoryTree(const std::string& root, const DirectoryWalkOptions& options,
                       const std::function<DirectoryWalkStep(const DirectoryWalkEntry&)>& visit) {
  DirectoryStream rootStream = streamOf(
      retryOnInterrupt([&] { return ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!rootStream) return false;

  std::string path = root;
  std::vector<Level> levels;
  levels.push_back(Level{std::move(rootStream), path.size()});
  while (!levels.empty()) {
    Level& level = levels.back();
    path.resize(level.pathLength);
    const dirent* entry = ::readdir(level.stream.get());
    if (entry == nullptr) {  // the end, or a read error: either way this directory is done
      levels.pop_back();
      continue;
    }
    const char* name = entry->d_name;
    if (isDotOrDotDot(name) || (options.skipsHiddenEntries && name[0] == '.')) continue;
    const auto kind = kindOf(level.stream.get(), *entry);
    if (!kind) continue;  // vanished since it was listed

    const DirectoryWalkStep step = visit(DirectoryWalkEntry{path, name, *kind});
    if (step == DirectoryWalkStep::stop) return true;
    if (step == DirectoryWalkStep::skipDescendants || *kind != DirectoryEntryKind::directory) continue;

    DirectoryStream child = streamOf(retryOnInterrupt([&] {
      return ::openat(::dirfd(level.stream.get()), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (!child) continue;
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    levels.push_back(Level{std::move(child), path.size()});  // `level` is not used past this point
  }
  return true;
}

}  // namespace talven::platform
