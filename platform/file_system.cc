// The careful removal, written once over the file-system calls that each
// system's own file gives.
#include <cerrno>

#include "platform/file_system.h"
#include "platform/uuid.h"

namespace talven::platform {

ExactRemoval removeEntryIfExpected(
    int directoryDescriptor, const std::string& name,
    const std::function<bool(int directoryDescriptor, const std::string& asideName)>& isExpected,
    const ExactRemovalOptions& options) {
  ExactRemoval removal;
  removal.asideName = "." + name + options.asideMark + makeUuidString();
  if (const auto movedAside = renameExclusivelyAt(directoryDescriptor, name, directoryDescriptor, removal.asideName);
      !movedAside) {
    removal.error = movedAside.error();
    removal.outcome = removal.error == ENOENT ? ExactRemovalOutcome::absent : ExactRemovalOutcome::notMovedAside;
    removal.asideName.clear();
    return removal;
  }
  if (options.afterMovingAside) options.afterMovingAside(removal.asideName);

  const bool expected = isExpected(directoryDescriptor, removal.asideName);
  if (expected && options.beforeUnlinking) options.beforeUnlinking(removal.asideName);
  if (!expected) {
    removal.outcome = ExactRemovalOutcome::notExpected;
  } else if (const auto unlinked = unlinkAt(directoryDescriptor, removal.asideName); !unlinked) {
    removal.outcome = ExactRemovalOutcome::notRemoved;
    removal.error = unlinked.error();
  } else {
    removal.outcome = ExactRemovalOutcome::removed;
    return removal;
  }
  if (const auto putBack = renameExclusivelyAt(directoryDescriptor, removal.asideName, directoryDescriptor, name)) {
    removal.putBack = true;
  } else if (removal.error == 0) {
    removal.error = putBack.error();
  }
  return removal;
}

}  // namespace talven::platform
