#include "app/app_delegate.h"

#include "platform/build_settings.h"
#include "platform/main_queue.h"
#include "platform/notification_center.h"

namespace talven::app {

AppDelegate::AppDelegate()
    : coreProcessOperationQueue(std::make_unique<platform::SerialQueue>(
          std::string(platform::kApplicationIdentifier) + ".core-process-operations")),
      replyToPendingApplicationTermination([](bool shouldTerminate) {
        platform::Application::shared().replyToApplicationShouldTerminate(shouldTerminate);
      }),
      schedulePendingApplicationTerminationTimeout([](std::function<void()> work) {
        platform::postToMainQueueAfter(30.0, std::move(work));
      }) {}

// Work still queued may touch the tracked-core table, so the queue is
// drained and joined before any other field goes; and no notification may
// reach a delegate that is gone.
AppDelegate::~AppDelegate() {
  coreProcessOperationQueue.reset();
  platform::DistributedNotificationCenter::defaultCenter().removeObserver(this);
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed(platform::Application&) { return false; }

bool AppDelegate::applicationSupportsSecureRestorableState(platform::Application&) { return true; }

void AppDelegate::enqueueCoreProcessOperation(std::function<void()> work) {
  coreProcessOperationQueue->async(std::move(work));
}

void AppDelegate::performCoreProcessOperationAndWait(const std::function<void()>& work) {
  coreProcessOperationQueue->sync(work);
}

core::CoreLaunchResult AppDelegate::launchOwnedCore(const std::string& directory,
                                                    const core::CoreLaunchOptions& options) {
  return ownedCoreProcesses.launch(directory, options);
}

bool AppDelegate::terminateOwnedCore(const std::optional<std::string>& directory,
                                     const core::CoreTerminationOptions& options) {
  return ownedCoreProcesses.terminate(directory, options);
}

bool AppDelegate::terminateOwnedCoreRecord(const std::string& directory, const std::string& expectedContents,
                                           const core::CoreTerminationOptions& options) {
  return ownedCoreProcesses.terminateRecord(directory, expectedContents, options);
}

std::optional<core::CoreProcessStatus> AppDelegate::statusForOwnedCore(const std::string& directory,
                                                                       const std::string& expectedContents) {
  return ownedCoreProcesses.status(directory, expectedContents);
}

bool AppDelegate::removeOwnedCorePidRecord(const std::string& directory, const std::string& expectedContents) {
  return ownedCoreProcesses.removeRecord(directory, expectedContents);
}

}  // namespace talven::app
