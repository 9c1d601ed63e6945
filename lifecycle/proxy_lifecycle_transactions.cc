// The token register, and the hand-over from the last closed transaction to
// a held quit.
#include <memory>

#include "app/app_delegate.h"
#include "platform/main_queue.h"
#include "platform/uuid.h"

namespace talven::app {

using lifecycle::ApplicationTerminationLeaseState;

std::optional<std::string> AppDelegate::beginProxyLifecycleTransaction() {
  std::lock_guard lock(proxyLifecycleLeaseLock);
  if (applicationTerminationLeaseState != ApplicationTerminationLeaseState::idle()) return std::nullopt;
  std::string token = platform::makeUuidString();
  proxyLifecycleLeaseTokens.insert(token);
  return token;
}

bool AppDelegate::endProxyLifecycleTransaction(const std::string& token) {
  {
    std::lock_guard lock(proxyLifecycleLeaseLock);
    const bool wasOpen = proxyLifecycleLeaseTokens.erase(token) == 1;
    if (!wasOpen || !proxyLifecycleLeaseTokens.empty() ||
        applicationTerminationLeaseState.kind != ApplicationTerminationLeaseState::Case::pending) {
      return wasOpen;
    }
    applicationTerminationLeaseState = ApplicationTerminationLeaseState::committed();
  }
  // The held quit goes ahead on the main thread, outside the lock.
  platform::postToMainQueue([weakSelf = weak_from_this()] {
    const auto self = weakSelf.lock();
    if (!self) return;
    const bool mayTerminate = self->prepareForSafeApplicationTermination();
    if (!mayTerminate) self->resetCommittedApplicationTermination();
    self->replyToPendingApplicationTermination(mayTerminate);
  });
  return true;
}

}  // namespace talven::app
