// The answer to a quit request: at once when no transaction is open, held
// for at most 30 seconds while some are.
#include "lifecycle/termination_lease.h"

#include <chrono>
#include <utility>

#include "platform/main_queue.h"
#include "platform/uuid.h"

namespace talven::lifecycle {

TerminationLease::TerminationLease(PrepareForTermination prepareForTermination, DisplayLost displayLost)
    : replyToPendingApplicationTermination([](bool shouldTerminate) {
        platform::Application::shared().replyToApplicationShouldTerminate(shouldTerminate);
      }),
      schedulePendingApplicationTerminationTimeout([](std::function<void()> work) {
        platform::postToMainQueueAfter(std::chrono::seconds(30), std::move(work));
      }),
      prepareForTermination_(std::move(prepareForTermination)),
      displayLost_(std::move(displayLost)) {}

platform::TerminateReply TerminationLease::shouldTerminate() {
  std::unique_lock guard(lock);
  if (state != ApplicationTerminationLeaseState::idle()) {
    return platform::TerminateReply::later;
  }
  if (tokens.empty()) {
    state = ApplicationTerminationLeaseState::committed();
    guard.unlock();
    if (prepareForTermination_()) return platform::TerminateReply::now;
    resetCommitted();
    return platform::TerminateReply::cancel;
  }
  const std::string identifier = platform::makeUuidString();
  state = ApplicationTerminationLeaseState::pending(identifier);
  guard.unlock();
  schedulePendingApplicationTerminationTimeout([weakSelf = weak_from_this(), identifier] {
    if (const auto self = weakSelf.lock()) self->cancelPendingIfNeeded(identifier);
  });
  return platform::TerminateReply::later;
}

void TerminationLease::cancelPendingIfNeeded(const std::string& identifier) {
  const bool displayLost = displayLost_();
  {
    std::lock_guard guard(lock);
    if (state != ApplicationTerminationLeaseState::pending(identifier) || tokens.empty()) {
      return;
    }
    // Without a display nobody can ever quit this host again: its held quit
    // goes ahead instead of being cancelled.
    state = displayLost ? ApplicationTerminationLeaseState::committed() : ApplicationTerminationLeaseState::idle();
  }
  if (!displayLost) {
    replyToPendingApplicationTermination(false);
    return;
  }
  const bool mayTerminate = prepareForTermination_();
  if (!mayTerminate) resetCommitted();
  replyToPendingApplicationTermination(mayTerminate);
}

bool TerminationLease::abandonCheck() {
  std::lock_guard guard(lock);
  if (state != ApplicationTerminationLeaseState::committed()) return false;
  state = ApplicationTerminationLeaseState::idle();
  return true;
}

void TerminationLease::resetCommitted() {
  std::lock_guard guard(lock);
  if (state == ApplicationTerminationLeaseState::committed()) {
    state = ApplicationTerminationLeaseState::idle();
  }
}

}  // namespace talven::lifecycle
