// The PID record file "VeyraCore.pid": the only code that creates, reads and
// deletes it.
//
// Several actors may touch one record: the host that launched the core, a
// later run of the host, and a newer launch. The store's guarantees against
// them rest on the file system alone (exclusive creation, exclusive rename in
// both directions, device and inode checks before unlinking, and moving a
// record aside before examining it), never on a lock:
// - a record becomes visible only complete, flushed and owner-private, and
//   never replaces an existing one;
// - a reader never follows a final link, never blocks on a special file and
//   never accepts a file that changed size while being read;
// - a record is deleted only while it holds exactly the expected text, and a
//   record published meanwhile is left in place.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime_directory.h"
#include "platform/file_system.h"

namespace talven::core {

// Writes the record's bytes to the open temporary file; the failure, or none.
using PidRecordContentsWriter = std::function<std::optional<platform::DescribedError>(
    std::int32_t descriptor, const std::vector<std::uint8_t>& bytes)>;
// Called with the quarantine location once the record has been moved aside.
using AfterQuarantine = std::function<void(const std::string& quarantineLocation)>;

// The text of the record file, or none: a missing file, a final
// symbolic link, anything but a regular file, a size outside 1 to 128 bytes,
// a short read, growth during the read and invalid UTF-8 all read as none,
// without a log line. The text is not parsed; owner and mode are not checked.
// `afterStatus`, when given, runs between the fstat and the read, where a
// writer racing the reader would change the file.
std::optional<std::string> readCorePidContents(const PidRecordLocation& record,
                                               const std::function<void()>& afterStatus = nullptr);

// As readCorePidContents, for a record that may justify a signal: none also
// unless the record file and its directory (never reached through a final
// link) are owned by the effective user and writable by nobody else: no
// write bit for others, and a group write bit only when the group is the
// effective group (a user's private group, as umask 002 leaves folders). In
// a folder that another user can write, a planted record together with a
// "VeyraCore" linked to any program would otherwise prove the identity of
// whatever process the record names.
std::optional<std::string> readTrustedCorePidContents(const PidRecordLocation& record);

inline constexpr char kRuntimeDirectoryNotOpened[] = "VeyraCore runtime directory could not be opened safely";

// The directory of a record, opened as a read of the record reaches it
// (through links wherever the path has them), and whether a record there
// could be trusted: owned by the effective user and writable by nobody else,
// the rule of readTrustedCorePidContents. A launch applies it before it
// starts anything, since a record that no later run would trust leaves a
// core that only this run could ever stop.
struct RecordDirectory {
  platform::UniqueFd descriptor;
  bool trusted = false;
};
// Fails with the errno of the open or of the status call.
platform::ErrorOr<RecordDirectory> openRecordDirectory(const PidRecordLocation& record);

// The default writer: every byte from offset 0, interrupted writes retried.
// Fails with "VeyraCore PID record write failed" and the errno, or "VeyraCore
// PID record write made no progress" (EIO) when a write returns 0.
std::optional<platform::DescribedError> writeAllPidRecordBytes(std::int32_t descriptor,
                                                              const std::vector<std::uint8_t>& bytes);

// Publishes `text` as the record, atomically and exclusively: it is written
// under ".<name>.pending-<UUID>" in the record's directory, which must be
// a real directory owned by the effective user, forced to mode 0600, flushed,
// then renamed into place without ever replacing an existing entry. Returns
// the failure (an errno and the step's description), and then leaves no
// temporary file behind, unless its name no longer designates the file that
// was created; none once the record is published. A failed flush of the
// directory after the rename is logged, not returned: the record is already
// visible.
std::optional<platform::DescribedError> writePidRecordAtomically(
    const std::string& text, const PidRecordLocation& record,
    const PidRecordContentsWriter& writeContents = writeAllPidRecordBytes);

// Deletes the record only if it holds exactly `expectedContents`. True when
// there was no record, or when the expected record was deleted and nothing is
// at its name afterwards. False, with a log line, when the record
// could not be moved aside, was not the expected one (it is moved back, or
// kept in quarantine when a newer record took its place meanwhile), could not
// be deleted, or when a newer record is at its name after the deletion.
bool removePidFileIfMatching(const PidRecordLocation& record, const std::string& expectedContents,
                             const AfterQuarantine& afterQuarantine = nullptr);

// Unlinks `name` in the directory only while it is still the file described
// by `expectedInfo` (same device and inode); anything else is left alone.
void removeTemporaryFileIfMatching(std::int32_t directoryDescriptor, const std::string& name,
                                   const platform::FileStatus& expectedInfo);

// The presence test: absent only when lstat fails with ENOENT.
using platform::pathEntryExists;

}  // namespace talven::core
