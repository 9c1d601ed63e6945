// The answer to a quit request: at once when no transaction is open, held
// for at most kHeldQuitTimeout while some are; and the token register whose
// last closed transaction hands a held quit over.
#include "lifecycle/termination_lease.h"

#include <utility>

#include "platform/log.h"
#include "platform/main_queue.h"
#include "platform/uuid.h"

namespace talven::lifecycle {

QuitMainQueue QuitMainQueue::ofTheApplication() {
  return {[](std::function<void()> work) { platform::postToMainQueue(std::move(work)); },
          [](platform::Duration delay, std::function<void()> work) {
            platform::postToMainQueueAfter(delay, std::move(work));
          }};
}

TerminationLease::ReplyToPendingTermination TerminationLease::replyThroughTheApplication() {
  return [](bool shouldTerminate) { platform::Application::shared().replyToApplicationShouldTerminate(shouldTerminate); };
}

TerminationLease::TerminationLease(PrepareForTermination prepareForTermination, DisplayLost displayLost,
                                   QuitMainQueue mainQueue,
                                   ReplyToPendingTermination replyToPendingApplicationTermination)
    : prepareForTermination_(std::move(prepareForTermination)),
      displayLost_(std::move(displayLost)),
      mainQueue_(std::move(mainQueue)),
      replyToPendingApplicationTermination_(std::move(replyToPendingApplicationTermination)) {}

platform::TerminateReply TerminationLease::shouldTerminate() {
  std::unique_lock guard(lock_);
  if (state_ != ApplicationTerminationLeaseState::idle()) {
    return platform::TerminateReply::later;
  }
  if (tokens_.empty()) {
    state_ = ApplicationTerminationLeaseState::committed();
    guard.unlock();
    if (prepareForTermination_()) return platform::TerminateReply::now;
    resetCommitted();
    return platform::TerminateReply::cancel;
  }
  const std::string identifier = platform::makeUuidString();
  state_ = ApplicationTerminationLeaseState::pending(identifier);
  guard.unlock();
  mainQueue_.postAfter(kHeldQuitTimeout, [weakSelf = weak_from_this(), identifier] {
    if (const auto self = weakSelf.lock()) self->cancelPendingIfNeeded(identifier);
  });
  return platform::TerminateReply::later;
}

void TerminationLease::cancelPendingIfNeeded(const std::string& identifier) {
  const bool displayLost = displayLost_();
  {
    std::lock_guard guard(lock_);
    if (state_ != ApplicationTerminationLeaseState::pending(identifier) || tokens_.empty()) {
      return;
    }
    // Without a display nobody can ever quit this host again: its held quit
    // goes ahead instead of being cancelled.
    state_ = displayLost ? ApplicationTerminationLeaseState::committed() : ApplicationTerminationLeaseState::idle();
  }
  if (!displayLost) {
    replyToPendingApplicationTermination_(false);
    return;
  }
  settleHeldQuit();
}

bool TerminationLease::abandonCheck() {
  std::lock_guard guard(lock_);
  if (state_ != ApplicationTerminationLeaseState::committed()) return false;
  state_ = ApplicationTerminationLeaseState::idle();
  return true;
}

void TerminationLease::resetCommitted() {
  std::lock_guard guard(lock_);
  if (state_ == ApplicationTerminationLeaseState::committed()) {
    state_ = ApplicationTerminationLeaseState::idle();
  }
}

ApplicationTerminationLeaseState TerminationLease::state() const {
  std::lock_guard guard(lock_);
  return state_;
}

void TerminationLease::settleHeldQuit() {
  const bool mayTerminate = prepareForTermination_();
  if (!mayTerminate) resetCommitted();
  replyToPendingApplicationTermination_(mayTerminate);
}

bool TerminationLease::commitHeldQuitOnceNoTokenIsOpen() {
  if (!tokens_.empty() || state_.kind != ApplicationTerminationLeaseState::Case::pending) {
    return false;
  }
  state_ = ApplicationTerminationLeaseState::committed();
  return true;
}

void TerminationLease::runDeferredTermination() {
  mainQueue_.post([weakSelf = weak_from_this()] {
    if (const auto self = weakSelf.lock()) self->settleHeldQuit();
  });
}

std::optional<std::string> TerminationLease::beginTransaction(std::optional<std::uint64_t> holder) {
  std::lock_guard guard(lock_);
  if (state_ != ApplicationTerminationLeaseState::idle()) return std::nullopt;
  std::string token = platform::makeUuidString();
  tokens_.insert(token);
  if (holder) tokenHolders_.emplace(token, *holder);
  return token;
}

bool TerminationLease::endTransaction(const std::string& token) {
  {
    std::lock_guard guard(lock_);
    const bool wasOpen = tokens_.erase(token) == 1;
    tokenHolders_.erase(token);
    if (!wasOpen || !commitHeldQuitOnceNoTokenIsOpen()) return wasOpen;
  }
  runDeferredTermination();
  return true;
}

void TerminationLease::endTransactionsOfClosedConnection(std::uint64_t holder) {
  bool ended = false;
  bool handOver = false;
  {
    std::lock_guard guard(lock_);
    for (auto entry = tokenHolders_.begin(); entry != tokenHolders_.end();) {
      if (entry->second != holder) {
        ++entry;
        continue;
      }
      tokens_.erase(entry->first);
      entry = tokenHolders_.erase(entry);
      ended = true;
    }
    // A client that has gone can never end its tokens, and a quit held for
    // them would otherwise be cancelled after its time-out, every time.
    handOver = ended && commitHeldQuitOnceNoTokenIsOpen();
  }
  if (ended) platform::log("[AppDelegate] Ending proxy lifecycle transactions whose connection has closed");
  if (handOver) runDeferredTermination();
}

bool TerminationLease::holdsTransaction(std::uint64_t holder) const {
  std::lock_guard guard(lock_);
  for (const auto& [token, tokenHolder] : tokenHolders_) {
    if (tokenHolder == holder) return true;
  }
  return false;
}

}  // namespace talven::lifecycle
