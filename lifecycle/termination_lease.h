// The termination lease: the proxy lifecycle transactions a client holds open
// and the state of a quit request, under one lock, with the answer to the
// quit and the hand-over from the last closed transaction to a held quit.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "lifecycle/termination_lease_state.h"
#include "platform/application.h"

namespace talven::lifecycle {

class TerminationLease : public std::enable_shared_from_this<TerminationLease> {
 public:
  // Main thread: the safe termination of a decided quit; true when the host
  // may quit.
  using PrepareForTermination = std::function<bool()>;
  // Main thread: whether the display has gone for good.
  using DisplayLost = std::function<bool()>;

  TerminationLease(PrepareForTermination prepareForTermination, DisplayLost displayLost);

  // Guards the tokens, their holders and the state together; held only for
  // check-and-change steps, never across a callback, dispatch or reply.
  std::mutex lock;
  std::set<std::string> tokens;
  // The connection that began each open token begun over one (by its
  // sender's identifier): the token ends when that connection closes.
  std::map<std::string, std::uint64_t> tokenHolders;
  ApplicationTerminationLeaseState state;
  // Read at the moment of use, so tests can replace them.
  std::function<void(bool)> replyToPendingApplicationTermination;
  std::function<void(std::function<void()>)> schedulePendingApplicationTerminationTimeout;

  // --- The quit, on the main thread (lifecycle/termination_lease.cc) --------

  platform::TerminateReply shouldTerminate();
  void cancelPendingIfNeeded(const std::string& identifier);
  // True when a committed quit was abandoned by the framework (back to idle).
  bool abandonCheck();
  void resetCommitted();

  // --- Transactions (lifecycle/proxy_lifecycle_transactions.cc) -------------

  // Any thread. A token held by `holder` (a connection's identifier) ends
  // with that connection.
  std::optional<std::string> beginTransaction(std::optional<std::uint64_t> holder = std::nullopt);
  // On the queue.
  bool endTransaction(const std::string& token);
  // Main thread, when the connection `holder` has closed: its open tokens end.
  void endTransactionsOfClosedConnection(std::uint64_t holder);
  bool holdsTransaction(std::uint64_t holder);

 private:
  // Under the lock, after open tokens were closed: a quit held for them is
  // committed once none is left. True when the caller must hand it over.
  bool commitHeldQuitOnceNoTokenIsOpen();
  // The held quit goes ahead on the main thread, outside the lock.
  void runDeferredTermination();

  PrepareForTermination prepareForTermination_;
  DisplayLost displayLost_;
};

}  // namespace talven::lifecycle
