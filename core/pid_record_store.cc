/*
 * Keeps one small text file, the PID record, through publication, reading and deletion. A
 * publication fills a uniquely named temporary beside the final name, checks and flushes it
 * through its open descriptor, then renames it into place, while a cleanup object undoes an
 * unfinished attempt. Reads, including the one that precedes a deletion, end in one helper that
 * inspects the opened file before taking its text. A deletion hands that comparison to the
 * platform's move-aside routine and turns the outcome into a boolean.
 */
#include "core/pid_record_store.h"

#include <cerrno>

#include "platform/utf8_validation.h"
#include "platform/log.h"
#include "platform/uuid.h"

namespace talven::core {
namespace {

// The longest text a v2 record can have is 42 bytes: "v2 ", a 10-digit pid, a space, 20 digits of
// seconds, a space, 6 digits of microseconds and the newline. The limit leaves room above that and
// bounds the read.
constexpr std::int64_t kLargestRecordFileSize = 128;
// Given at creation as well as forced afterwards: a umask can only take bits away, so the file's
// mode grants nothing to others even in between.
constexpr std::uint32_t kRecordMode = 0600;

constexpr const char kDirectoryOwnershipUnconfirmed[] = "VeyraCore runtime directory ownership could not be confirmed";
constexpr const char kTemporaryNotCreated[] = "VeyraCore PID temporary record could not be created";
constexpr const char kTemporaryNotSecured[] = "VeyraCore PID temporary record could not be secured";
constexpr const char kWriteFailed[] = "VeyraCore PID record write failed";
constexpr const char kWriteMadeNoProgress[] = "VeyraCore PID record write made no progress";
constexpr const char kTemporaryNotCompleted[] = "VeyraCore PID temporary record was not completed safely";
constexpr const char kNotPublishedExclusively[] = "VeyraCore PID record could not be published exclusively";

constexpr const char kDirectoryFlushFailedLine[] =
    "[AppDelegate] VeyraCore PID directory flush failed after atomic publish";
constexpr const char kNotQuarantinedLine[] = "[AppDelegate] VeyraCore PID file could not be quarantined; preserving it";
constexpr const char kPreservedInQuarantineLine[] = "[AppDelegate] Newer VeyraCore PID state preserved in quarantine";
constexpr const char kQuarantinedNotRemovedLine[] = "[AppDelegate] Quarantined VeyraCore PID file could not be removed";
constexpr const char kNewerRecordActiveLine[] = "[AppDelegate] A newer VeyraCore PID record is active";

std::optional<platform::DescribedError> describedFailure(int errorNumber, const char* description) {
  return platform::DescribedError{errorNumber, description};
}

// ".<name><purpose><UUID>": a name of its own for each operation, hidden and
// beside the record, so the renames that move it stay in one directory.
std::string hiddenSiblingName(const std::string& name, const char* purpose) {
  std::string sibling(1, '.');
  sibling.append(name).append(purpose).append(platform::makeUuidString());
  return sibling;
}

// Runs the steps that every exit of a publication owes, in their order, once
// the temporary file exists: close it, remove it unless it was published,
// close the directory.
class PendingRecordCleanup {
 public:
  // Holds references only, so the descriptors and the name must be declared before this object;
  // locals are destroyed in reverse order, which runs the cleanup while all three still exist.
  PendingRecordCleanup(platform::UniqueFd& directory, platform::UniqueFd& temporary, const std::string& name)
      : directory_(directory), temporary_(temporary), name_(name) {}
  // The directory descriptor is closed last because the removal looks the name up through it.
  // Without a recorded identity nothing is unlinked, since there would be nothing to compare the
  // entry with.
  ~PendingRecordCleanup() {
    temporary_.reset();
    if (!published_ && info_) removeTemporaryFileIfMatching(directory_.get(), name_, *info_);
    directory_.reset();
  }
  PendingRecordCleanup(const PendingRecordCleanup&) = delete;
  PendingRecordCleanup& operator=(const PendingRecordCleanup&) = delete;

  void setInfo(const platform::FileStatus& info) { info_ = info; }
  void markPublished() { published_ = true; }

 private:
  platform::UniqueFd& directory_;
  platform::UniqueFd& temporary_;
  const std::string& name_;
  std::optional<platform::FileStatus> info_;
  bool published_ = false;
};

// Only the owner, or the owner's private group, may change what it holds.
bool isWritableOnlyByOwner(const platform::FileStatus& status) {
  // For an entry of the effective user, 0755 passes, 0775 passes only when its group is the
  // effective group, and 0777 fails on the write bit for others.
  if (status.ownerId != platform::effectiveUserId()) return false;
  if ((status.mode & 02) != 0) return false;
  return (status.mode & 020) == 0 || status.groupId == platform::effectiveGroupId();
}

// Takes the result of an open, so a failed open becomes none and each caller chooses how the file
// is reached. The checks use the descriptor's status, not the path's, so they describe the very
// file that is read even if its name moves meanwhile.
std::optional<std::string> readRecordFrom(const platform::ErrorOr<platform::UniqueFd>& opened, bool requireTrusted,
                                          const std::function<void()>& afterStatus = nullptr) {
  if (!opened) return std::nullopt;
  const platform::UniqueFd& descriptor = *opened;
  const auto status = platform::statusOfDescriptor(descriptor.get());
  if (!status || !status->isRegularFile() || status->size < 1 || status->size > kLargestRecordFileSize) {
    return std::nullopt;
  }
  if (requireTrusted && !isWritableOnlyByOwner(*status)) return std::nullopt;
  if (afterStatus) afterStatus();
  // The size from the status above is the exact amount demanded; a file that has since become
  // shorter or longer yields none rather than a partial text.
  const auto bytes = platform::readExactlyThenEnd(descriptor.get(), static_cast<std::size_t>(status->size));
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!platform::isValidUtf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> readCorePidContents(const PidRecordLocation& record,
                                               const std::function<void()>& afterStatus) {
  return readRecordFrom(platform::openForReadingNoFollow(record.path()), false, afterStatus);
}

platform::ErrorOr<RecordDirectory> openRecordDirectory(const PidRecordLocation& record) {
  // The directory is the one a record is really read from, reached as the
  // plain read reaches it (a linked TALVEN folder included); who may write
  // there is what decides whether a record proves anything.
  auto descriptor = platform::openDirectory(record.directory);
  if (!descriptor) return platform::ErrorOr<RecordDirectory>::failure(descriptor.error());
  RecordDirectory opened{std::move(*descriptor)};
  const auto status = platform::statusOfDescriptor(opened.descriptor.get());
  if (!status) return platform::ErrorOr<RecordDirectory>::failure(status.error());
  opened.trusted = status->isDirectory() && isWritableOnlyByOwner(*status);
  return opened;
}

std::optional<std::string> readTrustedCorePidContents(const PidRecordLocation& record) {
  const auto directory = openRecordDirectory(record);
  if (!directory || !directory->trusted) return std::nullopt;
  // Opened relative to the descriptor just judged: going through the path again could reach a
  // different directory if it was swapped in between.
  return readRecordFrom(platform::openForReadingNoFollowAt(directory->descriptor.get(), record.name), true);
}

std::optional<platform::DescribedError> writeAllPidRecordBytes(std::int32_t descriptor,
                                                              const std::vector<std::uint8_t>& bytes) {
  const auto written = platform::writeAll(descriptor, bytes.data(), bytes.size());
  if (!written) return describedFailure(written.error(), kWriteFailed);
  if (*written != bytes.size()) return describedFailure(EIO, kWriteMadeNoProgress);
  return std::nullopt;
}

std::optional<platform::DescribedError> writePidRecordAtomically(const std::string& text,
                                                               const PidRecordLocation& record,
                                                               const PidRecordContentsWriter& writeContents) {
  const std::string& finalName = record.name;
  // Each step's code comes from its own result, or from the check that
  // refused it, and never from an earlier, unrelated failure.
  auto openedDirectory = platform::openDirectoryNoFollow(record.directory);
  if (!openedDirectory) return describedFailure(openedDirectory.error(), kRuntimeDirectoryNotOpened);
  platform::UniqueFd directory = std::move(*openedDirectory);
  const std::uint32_t owner = platform::effectiveUserId();
  const auto directoryStatus = platform::statusOfDescriptor(directory.get());
  if (!directoryStatus || !directoryStatus->isDirectory() || directoryStatus->ownerId != owner) {
    return describedFailure(EPERM, kDirectoryOwnershipUnconfirmed);
  }

  const std::string temporaryName = hiddenSiblingName(finalName, ".pending-");
  auto createdTemporary = platform::createExclusivelyAt(directory.get(), temporaryName, kRecordMode);
  if (!createdTemporary) return describedFailure(createdTemporary.error(), kTemporaryNotCreated);
  platform::UniqueFd temporary = std::move(*createdTemporary);
  PendingRecordCleanup cleanup(directory, temporary, temporaryName);

  const auto created = platform::statusOfDescriptor(temporary.get());
  if (!created) return describedFailure(created.error(), kTemporaryNotSecured);
  // Recorded before the checks below, so that a refusal by them also removes the temporary.
  cleanup.setInfo(*created);
  // A second link would give the record another name, through which it could be altered after the
  // rename.
  if (!created->isRegularFile() || created->ownerId != owner || created->linkCount != 1) {
    return describedFailure(EPERM, kTemporaryNotSecured);
  }
  // The mode is forced, whatever the umask made of the creation mode.
  if (const auto forced = platform::changeModeOfDescriptor(temporary.get(), kRecordMode); !forced) {
    return describedFailure(forced.error(), kTemporaryNotSecured);
  }

  const std::vector<std::uint8_t> bytes(text.begin(), text.end());
  // A failure is passed on unchanged. Success is not taken at its word, because the caller may
  // supply the writer; the status read next verifies the outcome.
  if (auto failed = writeContents(temporary.get(), bytes)) return failed;

  const auto written = platform::statusOfDescriptor(temporary.get());
  if (!written) return describedFailure(written.error(), kTemporaryNotCompleted);
  // The writer was lent the descriptor, so device and inode confirm that it still denotes the
  // created file. The size must equal that of the text: "v2 4321 1700000000 250000" with its
  // newline needs 26 bytes, and 25 or 27 end in EIO.
  if (written->device != created->device || written->inode != created->inode ||
      written->size != static_cast<std::int64_t>(bytes.size())) {
    return describedFailure(EIO, kTemporaryNotCompleted);
  }
  // The contents are flushed before the final name appears; in the other order a crash could leave
  // a visible record with missing bytes.
  if (const auto flushed = platform::flushDescriptor(temporary.get()); !flushed) {
    return describedFailure(flushed.error(), kTemporaryNotCompleted);
  }

  if (const auto published =
          platform::renameExclusivelyAt(directory.get(), temporaryName, directory.get(), finalName);
      !published) {
    return describedFailure(published.error(), kNotPublishedExclusively);
  }
  cleanup.markPublished();
  // The record is visible already; a failed flush only weakens its durability.
  if (!platform::flushDescriptor(directory.get())) platform::log(kDirectoryFlushFailedLine);
  return std::nullopt;
}

void removeTemporaryFileIfMatching(std::int32_t directoryDescriptor, const std::string& name,
                                   const platform::FileStatus& expectedInfo) {
  const auto current = platform::statusOfEntryAt(directoryDescriptor, name);
  // Inode numbers are unique only within one device, so both must agree.
  if (!current || current->device != expectedInfo.device || current->inode != expectedInfo.inode) return;
  platform::unlinkAt(directoryDescriptor, name);
}

bool removePidFileIfMatching(const PidRecordLocation& record, const std::string& expectedContents,
                             const AfterQuarantine& afterQuarantine) {
  // Moved aside first and examined only there: a concurrent publisher either
  // finds the name free, and its record is never touched here, or published
  // before, and its text is found there and put back.
  const std::string& name = record.name;
  // Reached as a rename of the record's path reaches it, links in the path and all.
  const auto openedDirectory = platform::openDirectory(record.directory);
  if (!openedDirectory) {
    // No directory means no record, which is the state the caller wants. Any other error leaves
    // the record's presence unknown and so counts as failure.
    if (openedDirectory.error() == ENOENT) return true;
    platform::log(kNotQuarantinedLine);
    return false;
  }
  platform::ExactRemovalOptions options;
  options.asideMark = ".cleanup-";
  if (afterQuarantine) {
    options.afterMovingAside = [&](const std::string& asideName) {
      afterQuarantine(platform::appendPathComponent(record.directory, asideName));
    };
  }
  const auto removal = platform::removeEntryIfExpected(
      openedDirectory->get(), name,
      [&](int directoryDescriptor, const std::string& asideName) {
        // Owner and mode are not required here; the exact text decides. Contents that cannot be
        // read count as unexpected, and so does a legacy "4321" line when the expected text is a
        // v2 record for pid 4321, so neither is deleted.
        const auto contents =
            readRecordFrom(platform::openForReadingNoFollowAt(directoryDescriptor, asideName), false);
        return contents && *contents == expectedContents;
      },
      options);
  switch (removal.outcome) {
    case platform::ExactRemovalOutcome::absent:
      return true;
    case platform::ExactRemovalOutcome::notMovedAside:
      platform::log(kNotQuarantinedLine);
      return false;
    case platform::ExactRemovalOutcome::notExpected:
      if (!removal.putBack) platform::log(kPreservedInQuarantineLine);
      return false;
    case platform::ExactRemovalOutcome::notRemoved:
      platform::log(kQuarantinedNotRemovedLine);
      return false;
    case platform::ExactRemovalOutcome::removed:
      break;
  }
  // Only an actual deletion gets here. The name has been free since the move aside, so another
  // publication may have filled it; an entry there, whatever its contents, turns the answer to
  // false.
  if (!platform::entryExistsAt(openedDirectory->get(), name)) return true;
  platform::log(kNewerRecordActiveLine);
  return false;
}

}  // namespace talven::core
