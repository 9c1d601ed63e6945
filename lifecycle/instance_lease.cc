#include "lifecycle/instance_lease.h"

#include <cerrno>
#include <memory>

#include "platform/build_settings.h"
#include "platform/directories.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "platform/notification_center.h"

namespace talven::lifecycle {

std::string activationNotificationName() {
  return std::string(platform::kApplicationIdentifier) + ".activate." + std::to_string(platform::effectiveUserId());
}

InstanceLeaseOutcome InstanceLease::take(const std::optional<std::string>& lockPath, const void* observer,
                                         std::function<void(const std::string& startupToken)> onActivation) {
  if (owns()) return InstanceLeaseOutcome::primary;

  // Only a lock that a living primary holds makes this start secondary.
  // Anything else (no private directory, a link, a file of another user, a
  // hard-linked file, an I/O error) says nothing about a primary: such a
  // start says why and ends, instead of quietly handing over to nobody.
  const auto unavailable = [](const std::string& why) {
    platform::log(std::string(kInstanceLockUnavailableLine) + why);
    return InstanceLeaseOutcome::unavailable;
  };
  std::string path;
  if (lockPath) {
    path = *lockPath;
  } else {
    // Not in the runtime directory: a new login empties that while a host of
    // an older session may still live, and a second primary would follow.
    const auto state = platform::userStateDirectory();
    if (!state.path) return unavailable(state.problem);
    path = platform::appendPathComponent(*state.path, kInstanceLockFileName);
  }

  auto opened = platform::openOrCreateNoFollow(path, 0600);
  if (!opened) return unavailable(path + " could not be opened: " + platform::errorDescription(opened.error()));
  platform::UniqueFd lock = std::move(*opened);
  const auto status = platform::statusOfDescriptor(lock.get());
  if (!status || !status->isRegularFile() || status->ownerId != platform::effectiveUserId() ||
      status->linkCount != 1) {
    return unavailable(path + " is not a regular file of this user with a single link");
  }
  if (const auto changed = platform::changeModeOfDescriptor(lock.get(), 0600); !changed) {
    return unavailable(path + " could not be made private: " + platform::errorDescription(changed.error()));
  }
  if (const auto locked = platform::tryLockExclusively(lock.get()); !locked) {
    if (locked.error() == EWOULDBLOCK) return InstanceLeaseOutcome::secondary;
    return unavailable(path + " could not be locked: " + platform::errorDescription(locked.error()));
  }

  descriptor_ = lock.release();
  if (!lockPath) {
    platform::DistributedNotificationCenter::defaultCenter().addObserver(observer, activationNotificationName(),
                                                                         std::move(onActivation));
  }
  return InstanceLeaseOutcome::primary;
}

// The launcher's startup token goes with the request, so that the desktop
// lets the primary's window come to the front as the start of this launch.
void requestPrimaryInstanceActivation() {
  platform::DistributedNotificationCenter::defaultCenter().postNotification(
      activationNotificationName(), platform::Application::shared().launchStartupToken().value_or(""));
}

void answerPrimaryInstanceActivation(const InstanceLease& lease, const std::string& startupToken,
                                     const MainWindowTest& isMainWindow) {
  if (!lease.owns()) return;
  platform::Application& application = platform::Application::shared();
  application.setPendingStartupToken(startupToken);
  revealMainWindow(application, isMainWindow);
}

void InstanceLease::release() {
  if (!owns()) return;
  platform::unlock(descriptor_);
  platform::UniqueFd(descriptor_).reset();
  descriptor_ = -1;
}

bool handleApplicationReopen(const std::function<void()>& reveal) {
  reveal();
  return true;
}

platform::Window* mainWindowToReveal(platform::Application& application, const MainWindowTest& isMainWindow) {
  for (auto* window : application.windows()) {
    if (isMainWindow(*window)) return window;
  }
  for (auto* window : application.windows()) {
    if (window->canBecomeKeyWindow() || window->canBecomeMainWindow()) return window;
  }
  return nullptr;
}

bool revealMainWindow(platform::Application& application, const MainWindowTest& isMainWindow) {
  application.unhide();
  application.activateIgnoringOtherApps(true);
  auto* chosen = mainWindowToReveal(application, isMainWindow);
  return chosen != nullptr && revealWindow(chosen);
}

bool revealWindow(WindowRevealTarget* window) {
  if (window == nullptr) return false;
  if (window->isMiniaturized()) window->deminiaturize();
  window->makeKeyAndOrderFront();
  return true;
}

}  // namespace talven::lifecycle
