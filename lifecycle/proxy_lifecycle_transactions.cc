// The token register, and the hand-over from the last closed transaction to
// a held quit.
#include <memory>

#include "app/app_delegate.h"
#include "platform/log.h"
#include "platform/main_queue.h"
#include "platform/uuid.h"

namespace talven::app {

using lifecycle::ApplicationTerminationLeaseState;

namespace {

// Under the lock, after open tokens were closed: a quit held for them is
// committed once none is left. True when the caller must hand it over.
bool commitHeldQuitOnceNoTokenIsOpen(AppDelegate& delegate) {
  if (!delegate.proxyLifecycleLeaseTokens.empty() ||
      delegate.applicationTerminationLeaseState.kind != ApplicationTerminationLeaseState::Case::pending) {
    return false;
  }
  delegate.applicationTerminationLeaseState = ApplicationTerminationLeaseState::committed();
  return true;
}

// The held quit goes ahead on the main thread, outside the lock.
void runDeferredTermination(const std::weak_ptr<AppDelegate>& weakDelegate) {
  platform::postToMainQueue([weakDelegate] {
    const auto self = weakDelegate.lock();
    if (!self) return;
    const bool mayTerminate = self->prepareForSafeApplicationTermination();
    if (!mayTerminate) self->resetCommittedApplicationTermination();
    self->replyToPendingApplicationTermination(mayTerminate);
  });
}

}  // namespace

std::optional<std::string> AppDelegate::beginProxyLifecycleTransaction(std::optional<std::uint64_t> holder) {
  std::lock_guard lock(proxyLifecycleLeaseLock);
  if (applicationTerminationLeaseState != ApplicationTerminationLeaseState::idle()) return std::nullopt;
  std::string token = platform::makeUuidString();
  proxyLifecycleLeaseTokens.insert(token);
  if (holder) proxyLifecycleTokenHolders.emplace(token, *holder);
  return token;
}

bool AppDelegate::endProxyLifecycleTransaction(const std::string& token) {
  {
    std::lock_guard lock(proxyLifecycleLeaseLock);
    const bool wasOpen = proxyLifecycleLeaseTokens.erase(token) == 1;
    proxyLifecycleTokenHolders.erase(token);
    if (!wasOpen || !commitHeldQuitOnceNoTokenIsOpen(*this)) return wasOpen;
  }
  runDeferredTermination(weak_from_this());
  return true;
}

void AppDelegate::endProxyLifecycleTransactionsOfClosedConnection(std::uint64_t holder) {
  bool ended = false;
  bool handOver = false;
  {
    std::lock_guard lock(proxyLifecycleLeaseLock);
    for (auto entry = proxyLifecycleTokenHolders.begin(); entry != proxyLifecycleTokenHolders.end();) {
      if (entry->second != holder) {
        ++entry;
        continue;
      }
      proxyLifecycleLeaseTokens.erase(entry->first);
      entry = proxyLifecycleTokenHolders.erase(entry);
      ended = true;
    }
    // A client that has gone can never end its tokens, and a quit held for
    // them would otherwise be cancelled after its time-out, every time.
    handOver = ended && commitHeldQuitOnceNoTokenIsOpen(*this);
  }
  if (ended) platform::log("[AppDelegate] Ending proxy lifecycle transactions whose connection has closed");
  if (handOver) runDeferredTermination(weak_from_this());
}

bool AppDelegate::holdsProxyLifecycleTransaction(std::uint64_t holder) {
  std::lock_guard lock(proxyLifecycleLeaseLock);
  for (const auto& [token, tokenHolder] : proxyLifecycleTokenHolders) {
    if (tokenHolder == holder) return true;
  }
  return false;
}

}  // namespace talven::app
