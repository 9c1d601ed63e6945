// File-system calls and the careful file-handling steps that the PID record
// store, the saved proxy state file and the instance lock share.
//
// Every failure carries the errno of the call that failed in its result
// (ErrorOr or SystemResult), so no caller reads the global errno after these.
// Nothing here follows a final symbolic link unless its name says so.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_or.h"
#include "platform/path.h"
#include "platform/unique_fd.h"

namespace talven::platform {

struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  bool operator==(const FileTime&) const = default;
};

// What fstat, fstatat and lstat report, in the host's own terms.
struct FileStatus {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;  // type and permission bits
  std::uint64_t linkCount = 0;
  std::uint32_t ownerId = 0;
  std::uint32_t groupId = 0;
  std::int64_t size = 0;
  FileTime modificationTime;
  FileTime statusChangeTime;

  bool isRegularFile() const;
  bool isDirectory() const;
  bool isSocket() const;
  std::uint32_t permissionBits() const { return mode & 07777; }
  bool isWritableByGroupOrOthers() const { return (mode & 022) != 0; }
  bool hasGroupOrOtherPermissions() const { return (mode & 077) != 0; }
};

std::uint32_t effectiveUserId();
std::uint32_t effectiveGroupId();

// --- Opening ---------------------------------------------------------------

// Read-only, non-blocking, close-on-exec, never through a final link. A FIFO
// opens without waiting for a writer (and then fails a regular-file check).
ErrorOr<UniqueFd> openForReadingNoFollow(const std::string& path);
// As openForReadingNoFollow, for `name` inside an open directory.
ErrorOr<UniqueFd> openForReadingNoFollowAt(int directoryDescriptor, const std::string& name);
// Read-only directory descriptor, never through a final link.
ErrorOr<UniqueFd> openDirectoryNoFollow(const std::string& path);
// Read-only directory descriptor, through links wherever the path has them,
// as an open of a file below it resolves the path.
ErrorOr<UniqueFd> openDirectory(const std::string& path);
// O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC with the given creation mode.
ErrorOr<UniqueFd> openOrCreateNoFollow(const std::string& path, std::uint32_t mode);
// O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC relative to a directory.
ErrorOr<UniqueFd> createExclusivelyAt(int directoryDescriptor, const std::string& name, std::uint32_t mode);

// --- Status ----------------------------------------------------------------

ErrorOr<FileStatus> statusOfDescriptor(int descriptor);
ErrorOr<FileStatus> statusOfEntryAt(int directoryDescriptor, const std::string& name);  // no follow
ErrorOr<FileStatus> statusOfPathNoFollow(const std::string& path);                      // lstat

// The presence test: an entry is absent only when lstat fails with ENOENT.
// A dangling link, a directory, or an lstat that fails otherwise all count
// as present, so callers fail closed.
bool pathEntryExists(const std::string& path);
// The same test relative to a directory: absent only when fstatat, not
// following a final link, fails with ENOENT.
bool entryExistsAt(int directoryDescriptor, const std::string& name);

// --- Reading and writing ---------------------------------------------------

// Reads exactly `size` bytes from the current offset, then one more read that
// must hit end of file. Fails with the read's errno, or EIO on a short read
// or growth.
ErrorOr<std::vector<std::uint8_t>> readExactlyThenEnd(int descriptor, std::size_t size);

// Writes every byte; retries EINTR. Returns how many were written: all of
// them, or fewer when a write made no progress. Fails with the errno of a
// failed write.
ErrorOr<std::size_t> writeAll(int descriptor, const std::uint8_t* bytes, std::size_t count);

SystemResult changeModeOfDescriptor(int descriptor, std::uint32_t mode);
SystemResult flushDescriptor(int descriptor);  // fsync

// --- Names -----------------------------------------------------------------

// renameat2 with RENAME_NOREPLACE: never replaces the destination; a file
// system that refuses the flag fails with EINVAL.
SystemResult renameExclusivelyAt(int fromDirectory, const std::string& fromName, int toDirectory,
                        const std::string& toName);
// renameat: replaces the destination in one step, so a reader finds the old
// file or the new one and never neither.
SystemResult renameReplacingAt(int fromDirectory, const std::string& fromName, int toDirectory,
                               const std::string& toName);
SystemResult unlinkAt(int directoryDescriptor, const std::string& name);
// Removes a file or an empty directory by path, like the file manager does.
SystemResult removeItem(const std::string& path);

// --- Removing exactly the expected file ------------------------------------

enum class ExactRemovalOutcome {
  removed,        // it was the expected file, and it is gone
  absent,         // nothing had the name
  notMovedAside,  // the name could not be moved aside; nothing changed
  notExpected,    // another file had the name; nothing was removed
  notRemoved,     // it was the expected file, but unlinking it failed
};

struct ExactRemoval {
  ExactRemovalOutcome outcome = ExactRemovalOutcome::notMovedAside;
  // For notExpected and notRemoved: whether the entry has its name again.
  // When the name was taken meanwhile it stays under `asideName`, so that
  // neither file is lost.
  bool putBack = false;
  std::string asideName;  // the private name, once one was used
  int error = 0;          // the errno of the step that failed, else 0
};

struct ExactRemovalOptions {
  // Runs once the entry is under its private name, before it is examined:
  // the moment a concurrent writer's file may take the name.
  std::function<void(const std::string& asideName)> afterMovingAside;
  // Runs once the entry was accepted, just before it is unlinked.
  std::function<void(const std::string& asideName)> beforeUnlinking;
  // What the private name says between the entry's name and the UUID, so
  // that each kind of file keeps the name its readers know it by.
  std::string asideMark = ".retiring-";
};

// Removes the entry `name` of the directory only when it is the expected
// one. A check of the name followed by an unlink of the name would remove
// whatever a writer renamed over it in between; so the entry is first moved,
// never replacing anything, to a fresh private name beside it
// (".<name><asideMark><UUID>"), where no writer looks. `isExpected` examines it
// there, and only an accepted entry is unlinked; any other, and an accepted
// one whose unlink failed, is moved back without replacing anything.
ExactRemoval removeEntryIfExpected(
    int directoryDescriptor, const std::string& name,
    const std::function<bool(int directoryDescriptor, const std::string& asideName)>& isExpected,
    const ExactRemovalOptions& options = {});

}  // namespace talven::platform
