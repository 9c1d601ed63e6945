#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "platform/file_system.h"
#include "platform/posix_call.h"

namespace talven::platform {

namespace {

FileStatus fromStat(const struct stat& info) {
  FileStatus status;
  status.device = info.st_dev;
  status.inode = info.st_ino;
  status.mode = info.st_mode;
  status.linkCount = info.st_nlink;
  status.ownerId = info.st_uid;
  status.groupId = info.st_gid;
  status.size = info.st_size;
  status.modificationTime = {info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
  status.statusChangeTime = {info.st_ctim.tv_sec, info.st_ctim.tv_nsec};
  return status;
}

// A NUL byte would silently cut the path short and name another file, so
// such a path is refused as the kernel refuses malformed arguments.
bool hasEmbeddedNul(const std::string& path) { return path.find('\0') != std::string::npos; }

ErrorOr<UniqueFd> openedOrErrno(int descriptor) {
  if (descriptor < 0) return ErrorOr<UniqueFd>::failure(errno);
  return UniqueFd(descriptor);
}

ErrorOr<UniqueFd> openWith(const std::string& path, int flags, mode_t mode = 0) {
  if (hasEmbeddedNul(path)) return ErrorOr<UniqueFd>::failure(EINVAL);
  return openedOrErrno(retryOnInterrupt([&] { return ::open(path.c_str(), flags, mode); }));
}

}  // namespace

bool FileStatus::isRegularFile() const { return S_ISREG(mode); }
bool FileStatus::isDirectory() const { return S_ISDIR(mode); }
bool FileStatus::isSocket() const { return S_ISSOCK(mode); }

std::uint32_t effectiveUserId() { return ::geteuid(); }
std::uint32_t effectiveGroupId() { return ::getegid(); }

ErrorOr<UniqueFd> openForReadingNoFollow(const std::string& path) {
  return openWith(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

ErrorOr<UniqueFd> openForReadingNoFollowAt(int directoryDescriptor, const std::string& name) {
  if (hasEmbeddedNul(name)) return ErrorOr<UniqueFd>::failure(EINVAL);
  return openedOrErrno(retryOnInterrupt([&] {
    return ::openat(directoryDescriptor, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  }));
}

ErrorOr<UniqueFd> openDirectoryNoFollow(const std::string& path) {
  return openWith(path, O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
}

ErrorOr<UniqueFd> openDirectory(const std::string& path) {
  return openWith(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

ErrorOr<UniqueFd> openOrCreateNoFollow(const std::string& path, std::uint32_t mode) {
  return openWith(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode);
}

ErrorOr<UniqueFd> createExclusivelyAt(int directoryDescriptor, const std::string& name, std::uint32_t mode) {
  if (hasEmbeddedNul(name)) return ErrorOr<UniqueFd>::failure(EINVAL);
  return openedOrErrno(retryOnInterrupt([&] {
    return ::openat(directoryDescriptor, name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }));
}

ErrorOr<FileStatus> statusOfDescriptor(int descriptor) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return ErrorOr<FileStatus>::failure(errno);
  return fromStat(info);
}

ErrorOr<FileStatus> statusOfEntryAt(int directoryDescriptor, const std::string& name) {
  if (hasEmbeddedNul(name)) return ErrorOr<FileStatus>::failure(EINVAL);
  struct stat info {};
  if (::fstatat(directoryDescriptor, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return ErrorOr<FileStatus>::failure(errno);
  }
  return fromStat(info);
}

ErrorOr<FileStatus> statusOfPathNoFollow(const std::string& path) {
  if (hasEmbeddedNul(path)) return ErrorOr<FileStatus>::failure(EINVAL);
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return ErrorOr<FileStatus>::failure(errno);
  return fromStat(info);
}

bool pathEntryExists(const std::string& path) {
  if (hasEmbeddedNul(path)) return true;  // fails closed, like any other lstat error
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) return true;
  return errno != ENOENT;
}

bool entryExistsAt(int directoryDescriptor, const std::string& name) {
  if (hasEmbeddedNul(name)) return true;
  struct stat info {};
  if (::fstatat(directoryDescriptor, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) return true;
  return errno != ENOENT;
}

ErrorOr<std::vector<std::uint8_t>> readExactlyThenEnd(int descriptor, std::size_t size) {
  using Bytes = ErrorOr<std::vector<std::uint8_t>>;
  std::vector<std::uint8_t> buffer(size, 0);
  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t count =
        retryOnInterrupt([&] { return ::read(descriptor, buffer.data() + filled, size - filled); });
    if (count < 0) return Bytes::failure(errno);
    if (count == 0) return Bytes::failure(EIO);
    filled += static_cast<std::size_t>(count);
  }
  std::uint8_t extra = 0;
  const ssize_t tail = retryOnInterrupt([&] { return ::read(descriptor, &extra, 1); });
  if (tail < 0) return Bytes::failure(errno);
  if (tail != 0) return Bytes::failure(EIO);
  return buffer;
}

ErrorOr<std::size_t> writeAll(int descriptor, const std::uint8_t* bytes, std::size_t count) {
  std::size_t written = 0;
  while (written < count) {
    const ssize_t result =
        retryOnInterrupt([&] { return ::write(descriptor, bytes + written, count - written); });
    if (result < 0) return ErrorOr<std::size_t>::failure(errno);
    if (result == 0) return written;
    written += static_cast<std::size_t>(result);
  }
  return written;
}

SystemResult changeModeOfDescriptor(int descriptor, std::uint32_t mode) {
  if (retryOnInterrupt([&] { return ::fchmod(descriptor, mode); }) != 0) return SystemResult::failure(errno);
  return SystemResult::success();
}

SystemResult flushDescriptor(int descriptor) {
  if (retryOnInterrupt([&] { return ::fsync(descriptor); }) != 0) return SystemResult::failure(errno);
  return SystemResult::success();
}

SystemResult renameExclusivelyAt(int fromDirectory, const std::string& fromName, int toDirectory,
                                 const std::string& toName) {
  if (hasEmbeddedNul(fromName) || hasEmbeddedNul(toName)) return SystemResult::failure(EINVAL);
  if (::renameat2(fromDirectory, fromName.c_str(), toDirectory, toName.c_str(), RENAME_NOREPLACE) != 0) {
    return SystemResult::failure(errno);
  }
  return SystemResult::success();
}

SystemResult renameReplacingAt(int fromDirectory, const std::string& fromName, int toDirectory,
                               const std::string& toName) {
  if (hasEmbeddedNul(fromName) || hasEmbeddedNul(toName)) return SystemResult::failure(EINVAL);
  if (::renameat(fromDirectory, fromName.c_str(), toDirectory, toName.c_str()) != 0) {
    return SystemResult::failure(errno);
  }
  return SystemResult::success();
}

SystemResult unlinkAt(int directoryDescriptor, const std::string& name) {
  if (hasEmbeddedNul(name)) return SystemResult::failure(EINVAL);
  if (::unlinkat(directoryDescriptor, name.c_str(), 0) != 0) return SystemResult::failure(errno);
  return SystemResult::success();
}

SystemResult removeItem(const std::string& path) {
  if (hasEmbeddedNul(path)) return SystemResult::failure(EINVAL);
  if (::remove(path.c_str()) != 0) return SystemResult::failure(errno);
  return SystemResult::success();
}

}  // namespace talven::platform
