// The answer to a quit request: at once when no transaction is open, held
// for at most 30 seconds while some are.
#include <memory>

#include "app/app_delegate.h"
#include "platform/uuid.h"

namespace talven::app {

using lifecycle::ApplicationTerminationLeaseState;

platform::TerminateReply AppDelegate::applicationShouldTerminate(platform::Application&) {
  std::unique_lock lock(proxyLifecycleLeaseLock);
  if (applicationTerminationLeaseState != ApplicationTerminationLeaseState::idle()) {
    return platform::TerminateReply::later;
  }
  if (proxyLifecycleLeaseTokens.empty()) {
    applicationTerminationLeaseState = ApplicationTerminationLeaseState::committed();
    lock.unlock();
    if (prepareForSafeApplicationTermination()) return platform::TerminateReply::now;
    resetCommittedApplicationTermination();
    return platform::TerminateReply::cancel;
  }
  const std::string identifier = platform::makeUuidString();
  applicationTerminationLeaseState = ApplicationTerminationLeaseState::pending(identifier);
  lock.unlock();
  schedulePendingApplicationTerminationTimeout([weakSelf = weak_from_this(), identifier] {
    if (const auto self = weakSelf.lock()) self->cancelPendingApplicationTerminationIfNeeded(identifier);
  });
  return platform::TerminateReply::later;
}

void AppDelegate::cancelPendingApplicationTerminationIfNeeded(const std::string& identifier) {
  {
    std::lock_guard lock(proxyLifecycleLeaseLock);
    if (applicationTerminationLeaseState != ApplicationTerminationLeaseState::pending(identifier) ||
        proxyLifecycleLeaseTokens.empty()) {
      return;
    }
    // Without a display nobody can ever quit this host again: its held quit
    // goes ahead instead of being cancelled.
    applicationTerminationLeaseState =
        displayLost ? ApplicationTerminationLeaseState::committed() : ApplicationTerminationLeaseState::idle();
  }
  if (!displayLost) {
    replyToPendingApplicationTermination(false);
    return;
  }
  const bool mayTerminate = prepareForSafeApplicationTermination();
  if (!mayTerminate) resetCommittedApplicationTermination();
  replyToPendingApplicationTermination(mayTerminate);
}

bool AppDelegate::applicationDidAbandonTerminationCheck(platform::Application&) {
  std::lock_guard lock(proxyLifecycleLeaseLock);
  if (applicationTerminationLeaseState != ApplicationTerminationLeaseState::committed()) return false;
  applicationTerminationLeaseState = ApplicationTerminationLeaseState::idle();
  return true;
}

void AppDelegate::resetCommittedApplicationTermination() {
  std::lock_guard lock(proxyLifecycleLeaseLock);
  if (applicationTerminationLeaseState == ApplicationTerminationLeaseState::committed()) {
    applicationTerminationLeaseState = ApplicationTerminationLeaseState::idle();
  }
}

}  // namespace talven::app
