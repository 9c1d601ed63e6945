// The quit: the proxy lifecycle transactions a client holds open and the
// state of a quit request, under one lock, with the answer to the quit, its
// time-out and the hand-over from the last closed transaction to a held quit.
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
#include "platform/duration.h"

namespace talven::lifecycle {

// How long open transactions may hold a quit before it is cancelled.
inline constexpr platform::Duration kHeldQuitTimeout = std::chrono::seconds(30);

// The main queue as the quit uses it: work to run after the current pass,
// and work due a delay from now on the queue's clock. A test hands in a
// queue whose clock it moves itself.
struct QuitMainQueue {
  std::function<void(std::function<void()> work)> post;
  std::function<void(platform::Duration delay, std::function<void()> work)> postAfter;

  // The application's main queue and the steady clock.
  static QuitMainQueue ofTheApplication();
};

class TerminationLease : public std::enable_shared_from_this<TerminationLease> {
 public:
  // Main thread: the safe termination of a decided quit; true when the host
  // may quit.
  using PrepareForTermination = std::function<bool()>;
  // Main thread: whether the display has gone for good.
  using DisplayLost = std::function<bool()>;
  // Main thread: settles a quit answered "terminate later" (true: it goes
  // ahead; false: it is cancelled).
  using ReplyToPendingTermination = std::function<void(bool shouldTerminate)>;

  // The framework's own reply: the shared application object's.
  static ReplyToPendingTermination replyThroughTheApplication();

  // The time-out of a held quit is scheduled on `mainQueue`, kHeldQuitTimeout
  // after the request; the deferred termination is posted there too; every
  // held quit is settled through `replyToPendingApplicationTermination`.
  TerminationLease(PrepareForTermination prepareForTermination, DisplayLost displayLost,
                   QuitMainQueue mainQueue = QuitMainQueue::ofTheApplication(),
                   ReplyToPendingTermination replyToPendingApplicationTermination = replyThroughTheApplication());
  TerminationLease(const TerminationLease&) = delete;
  TerminationLease& operator=(const TerminationLease&) = delete;

  // --- The quit, on the main thread -----------------------------------------

  platform::TerminateReply shouldTerminate();
  // The time-out of the held quit `identifier`: cancels it while it is still
  // held for open tokens, or, once the display has gone, lets it go ahead.
  void cancelPendingIfNeeded(const std::string& identifier);
  // True when a committed quit was abandoned by the framework (back to idle).
  bool abandonCheck();
  void resetCommitted();
  // Any thread: the state at this moment.
  ApplicationTerminationLeaseState state() const;

  // --- Transactions ---------------------------------------------------------

  // Any thread. A token held by `holder` (a connection's identifier) ends
  // with that connection.
  std::optional<std::string> beginTransaction(std::optional<std::uint64_t> holder = std::nullopt);
  // On the queue.
  bool endTransaction(const std::string& token);
  // Main thread, when the connection `holder` has closed: its open tokens end.
  void endTransactionsOfClosedConnection(std::uint64_t holder);
  bool holdsTransaction(std::uint64_t holder) const;

 private:
  // Under the lock, after open tokens were closed: a quit held for them is
  // committed once none is left. True when the caller must hand it over.
  bool commitHeldQuitOnceNoTokenIsOpen();
  // The held quit goes ahead on the main thread, outside the lock.
  void runDeferredTermination();
  // The safe termination of a held quit, then its reply.
  void settleHeldQuit();

  PrepareForTermination prepareForTermination_;
  DisplayLost displayLost_;
  QuitMainQueue mainQueue_;
  ReplyToPendingTermination replyToPendingApplicationTermination_;

  // Guards the tokens, their holders and the state together; held only for
  // check-and-change steps, never across a callback, dispatch or reply.
  mutable std::mutex lock_;
  std::set<std::string> tokens_;
  // The connection that began each open token begun over one (by its
  // sender's identifier): the token ends when that connection closes.
  std::map<std::string, std::uint64_t> tokenHolders_;
  ApplicationTerminationLeaseState state_;
};

}  // namespace talven::lifecycle
