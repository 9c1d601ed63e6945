// The token register, and the hand-over from the last closed transaction to
// a held quit.
#include <memory>

#include "lifecycle/termination_lease.h"
#include "platform/log.h"
#include "platform/main_queue.h"
#include "platform/uuid.h"

namespace talven::lifecycle {

bool TerminationLease::commitHeldQuitOnceNoTokenIsOpen() {
  if (!tokens.empty() || state.kind != ApplicationTerminationLeaseState::Case::pending) {
    return false;
  }
  state = ApplicationTerminationLeaseState::committed();
  return true;
}

void TerminationLease::runDeferredTermination() {
  platform::postToMainQueue([weakSelf = weak_from_this()] {
    const auto self = weakSelf.lock();
    if (!self) return;
    const bool mayTerminate = self->prepareForTermination_();
    if (!mayTerminate) self->resetCommitted();
    self->replyToPendingApplicationTermination(mayTerminate);
  });
}

std::optional<std::string> TerminationLease::beginTransaction(std::optional<std::uint64_t> holder) {
  std::lock_guard guard(lock);
  if (state != ApplicationTerminationLeaseState::idle()) return std::nullopt;
  std::string token = platform::makeUuidString();
  tokens.insert(token);
  if (holder) tokenHolders.emplace(token, *holder);
  return token;
}

bool TerminationLease::endTransaction(const std::string& token) {
  {
    std::lock_guard guard(lock);
    const bool wasOpen = tokens.erase(token) == 1;
    tokenHolders.erase(token);
    if (!wasOpen || !commitHeldQuitOnceNoTokenIsOpen()) return wasOpen;
  }
  runDeferredTermination();
  return true;
}

void TerminationLease::endTransactionsOfClosedConnection(std::uint64_t holder) {
  bool ended = false;
  bool handOver = false;
  {
    std::lock_guard guard(lock);
    for (auto entry = tokenHolders.begin(); entry != tokenHolders.end();) {
      if (entry->second != holder) {
        ++entry;
        continue;
      }
      tokens.erase(entry->first);
      entry = tokenHolders.erase(entry);
      ended = true;
    }
    // A client that has gone can never end its tokens, and a quit held for
    // them would otherwise be cancelled after its time-out, every time.
    handOver = ended && commitHeldQuitOnceNoTokenIsOpen();
  }
  if (ended) platform::log("[AppDelegate] Ending proxy lifecycle transactions whose connection has closed");
  if (handOver) runDeferredTermination();
}

bool TerminationLease::holdsTransaction(std::uint64_t holder) {
  std::lock_guard guard(lock);
  for (const auto& [token, tokenHolder] : tokenHolders) {
    if (tokenHolder == holder) return true;
  }
  return false;
}

}  // namespace talven::lifecycle
