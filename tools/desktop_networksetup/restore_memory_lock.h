// The lock that makes the tool's runs for one user take turns: two runs at
// once would each read the store and the memories before the other wrote.
#pragma once

#include "platform/unique_fd.h"

namespace talven::desktop_networksetup {

// Held from construction until destruction (or the process's end, crash
// included, which the system drops it at). The lock file "runs.lock" lives
// beside the memories, in the user's own directory, and must be a regular
// file of the user's that nobody else can write; throws SettingsUnavailable.
class RestoreMemoryLock {
 public:
  RestoreMemoryLock();
  RestoreMemoryLock(const RestoreMemoryLock&) = delete;
  RestoreMemoryLock& operator=(const RestoreMemoryLock&) = delete;

 private:
  platform::UniqueFd file_;
};

}  // namespace talven::desktop_networksetup
