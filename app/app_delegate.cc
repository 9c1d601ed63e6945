#include "app/app_delegate.h"

#include "lifecycle/proxy_recovery.h"
#include "platform/build_settings.h"
#include "platform/main_queue.h"
#include "platform/notification_center.h"

namespace talven::app {

AppDelegate::AppDelegate()
    : coreProcessOperationQueue(std::make_unique<platform::SerialQueue>(
          std::string(platform::kApplicationIdentifier) + ".core-process-operations")),
      terminationLease(std::make_shared<lifecycle::TerminationLease>(
          [this] { return prepareForSafeApplicationTermination(); },
          [this] { return terminationSequence.displayLost(); })),
      terminationSequence(
          instanceLease, ownedCoreProcesses, [this](const std::function<void()>& work) {
            performCoreProcessOperationAndWait(work);
          },
          mainWindowTest()) {}

// Work still queued may touch the tracked-core table, so the queue is
// drained and joined before any other field goes; and no notification may
// reach a delegate that is gone.
AppDelegate::~AppDelegate() {
  coreProcessOperationQueue.reset();
  platform::DistributedNotificationCenter::defaultCenter().removeObserver(this);
}

lifecycle::MainWindowTest AppDelegate::mainWindowTest() const {
  return [this](const platform::Window& window) { return isMainWindow(window); };
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed(platform::Application&) { return false; }

bool AppDelegate::applicationSupportsSecureRestorableState(platform::Application&) { return true; }

bool AppDelegate::applicationShouldHandleReopen(platform::Application& application, bool) {
  return lifecycle::handleApplicationReopen(
      [this, &application] { lifecycle::revealMainWindow(application, mainWindowTest()); });
}

platform::TerminateReply AppDelegate::applicationShouldTerminate(platform::Application&) {
  return terminationLease->shouldTerminate();
}

void AppDelegate::applicationWillTerminate() {
  terminationSequence.performFinalCleanup();
  platform::DistributedNotificationCenter::defaultCenter().removeObserver(this);
  releaseInstanceLease();
  if (coreProcessChannel) coreProcessChannel->stopListening();
}

bool AppDelegate::applicationDidAbandonTerminationCheck(platform::Application&) {
  return terminationLease->abandonCheck();
}

void AppDelegate::applicationDidLoseDisplay(platform::Application& application) {
  terminationSequence.displayWasLost(application);
}

void AppDelegate::enqueueCoreProcessOperation(std::function<void()> work) {
  coreProcessOperationQueue->async(std::move(work));
}

void AppDelegate::performCoreProcessOperationAndWait(const std::function<void()>& work) {
  coreProcessOperationQueue->sync(work);
}

core::CoreLaunchOutcome AppDelegate::launchOwnedCore(const core::RuntimeDirectory& directory,
                                                    const core::CoreLaunchOptions& options) {
  return core::launchCore(ownedCoreProcesses, directory, options);
}

bool AppDelegate::terminateOwnedCore(const std::optional<core::RuntimeDirectory>& directory,
                                     const core::CoreTerminationOptions& options) {
  return static_cast<bool>(core::terminateCore(ownedCoreProcesses, directory, options));
}

bool AppDelegate::terminateOwnedCoreRecord(const core::RuntimeDirectory& directory, const std::string& expectedContents,
                                           const core::CoreTerminationOptions& options) {
  return static_cast<bool>(core::terminateCoreRecord(ownedCoreProcesses, directory, expectedContents, options));
}

bool AppDelegate::acquireInstanceLease(const std::optional<std::string>& lockPath) {
  return takeInstanceLease(lockPath) == lifecycle::InstanceLeaseOutcome::primary;
}

// The delegate stops observing before it goes (see its destructor).
lifecycle::InstanceLeaseOutcome AppDelegate::takeInstanceLease(const std::optional<std::string>& lockPath) {
  return instanceLease.take(lockPath, this,
                            [this](const std::string& startupToken) { handlePrimaryInstanceActivation(startupToken); });
}

void AppDelegate::requestPrimaryInstanceActivation() { lifecycle::requestPrimaryInstanceActivation(); }

void AppDelegate::handlePrimaryInstanceActivation(const std::string& startupToken) {
  lifecycle::answerPrimaryInstanceActivation(instanceLease, startupToken, mainWindowTest());
}

void AppDelegate::releaseInstanceLease() { instanceLease.release(); }

bool AppDelegate::prepareForSafeApplicationTermination() {
  return terminationSequence.prepareForSafeApplicationTermination();
}

void AppDelegate::enqueueProxyRecoveryIfPrimary() {
  if (!ownsInstanceLease()) return;
  enqueueCoreProcessOperation([] { lifecycle::recoverProxyStateLeftBehind(); });
}

}  // namespace talven::app
