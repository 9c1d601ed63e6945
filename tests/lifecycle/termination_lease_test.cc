// The quit state machine on a main queue whose clock the test moves, with
// real lease files and a real snapshot location: the lease decides, the
// termination sequence does the safe termination it asks for.
#include "lifecycle/termination_lease.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core/owned_core_processes.h"
#include "lifecycle/instance_lease.h"
#include "lifecycle/termination_sequence.h"
#include "platform/application.h"
#include "platform/duration.h"
#include "tests/support/test_support.h"

namespace talven::lifecycle {
namespace {

using namespace std::chrono_literals;
using platform::TerminateReply;

// The main queue with a clock of the test's own: work runs only when the
// test moves the clock or runs what is due, in the order it fell due.
class ManualMainQueue {
 public:
  QuitMainQueue queue() {
    return {[this](std::function<void()> work) { schedule(platform::Duration::zero(), std::move(work)); },
            [this](platform::Duration delay, std::function<void()> work) { schedule(delay, std::move(work)); }};
  }
  // Runs everything due by now, and what that posts for now in turn.
  void runDue() {
    for (;;) {
      auto next = waiting_.begin();
      if (next == waiting_.end() || next->first.first > now_) return;
      auto work = std::move(next->second);
      waiting_.erase(next);
      work();
    }
  }
  void advance(platform::Duration by) {
    now_ += by;
    runDue();
  }
  std::size_t waiting() const { return waiting_.size(); }
  // How far ahead of now the latest waiting work is due.
  platform::Duration latestDue() const {
    return waiting_.empty() ? platform::Duration::zero() : waiting_.rbegin()->first.first - now_;
  }

 private:
  void schedule(platform::Duration delay, std::function<void()> work) {
    waiting_.emplace(std::pair{now_ + delay, order_++}, std::move(work));
  }
  platform::Duration now_{};
  std::uint64_t order_ = 0;
  std::map<std::pair<platform::Duration, std::uint64_t>, std::function<void()>> waiting_;
};

class TerminationLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(instanceLease.take(lockDirectory.file("instance.lock"), this, nullptr), InstanceLeaseOutcome::primary);
  }
  void TearDown() override { instanceLease.release(); }

  // A snapshot that can never be restored safely: a link where the file should be.
  void makeSafeTerminationFail() {
    const std::string talven = dataHome.file("TALVEN");
    ::mkdir(talven.c_str(), 0700);
    ASSERT_EQ(::symlink("/etc/hostname", (talven + "/system_proxy.json").c_str()), 0);
  }

  TerminateReply askToQuit() { return lease->shouldTerminate(); }
  ApplicationTerminationLeaseState state() { return lease->state(); }
  // The time-out of the request asked last: it is due kHeldQuitTimeout
  // after the request, so the clock is moved that far.
  void letTheTimeOutFall() { mainQueue.advance(kHeldQuitTimeout); }

  testing::TemporaryDirectory dataHome;
  testing::EnvironmentScope dataHomeScope{{{"XDG_DATA_HOME", dataHome.path()}}};
  testing::TemporaryDirectory lockDirectory;
  InstanceLease instanceLease;
  core::OwnedCoreProcesses cores;
  // The queue of the host is this thread here: the sequence waits for its
  // work either way.
  TerminationSequence sequence{instanceLease, cores, [](const std::function<void()>& work) { work(); },
                               [](const platform::Window&) { return false; }};
  bool displayLost = false;
  ManualMainQueue mainQueue;
  std::vector<bool> replies;
  std::shared_ptr<TerminationLease> lease = std::make_shared<TerminationLease>(
      [this] { return sequence.prepareForSafeApplicationTermination(); }, [this] { return displayLost; },
      mainQueue.queue(), [this](bool reply) { replies.push_back(reply); });
};

TEST_F(TerminationLeaseTest, QuitWithoutTransactionsTerminatesNowAndStaysCommitted) {
  EXPECT_EQ(askToQuit(), TerminateReply::now);
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::committed());
  EXPECT_EQ(lease->beginTransaction(), std::nullopt);
  EXPECT_EQ(askToQuit(), TerminateReply::later);  // committed: nothing more is decided
  EXPECT_EQ(mainQueue.waiting(), 0u) << "nothing is scheduled";
}

TEST_F(TerminationLeaseTest, FailedSafeTerminationCancelsAndReturnsToIdle) {
  makeSafeTerminationFail();
  testing::LogCapture log;
  EXPECT_EQ(askToQuit(), TerminateReply::cancel);
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  EXPECT_TRUE(log.contains("TALVEN 未能安全退出"));
  EXPECT_NE(lease->beginTransaction(), std::nullopt);
}

TEST_F(TerminationLeaseTest, OpenTransactionHoldsTheQuitUntilItsTokenEnds) {
  const auto token = lease->beginTransaction();
  ASSERT_TRUE(token);
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_EQ(state().kind, ApplicationTerminationLeaseState::Case::pending);
  EXPECT_EQ(mainQueue.waiting(), 1u) << "the time-out";
  EXPECT_EQ(lease->beginTransaction(), std::nullopt);  // refused while pending

  EXPECT_TRUE(lease->endTransaction(*token));
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::committed());
  EXPECT_TRUE(replies.empty()) << "the held quit goes ahead on the main queue, not inside the end";
  mainQueue.runDue();
  EXPECT_EQ(replies, std::vector<bool>{true});
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::committed());
}

TEST_F(TerminationLeaseTest, OnlyTheLastOfTwoTokensCommitsTheHeldQuit) {
  const auto first = lease->beginTransaction();
  const auto second = lease->beginTransaction();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_EQ(mainQueue.waiting(), 1u) << "a second quit request schedules no second time-out";
  EXPECT_FALSE(lease->endTransaction("never granted"));
  EXPECT_EQ(state().kind, ApplicationTerminationLeaseState::Case::pending);
  EXPECT_TRUE(lease->endTransaction(*first));
  EXPECT_FALSE(lease->endTransaction(*first));
  mainQueue.runDue();
  EXPECT_EQ(state().kind, ApplicationTerminationLeaseState::Case::pending);
  EXPECT_TRUE(replies.empty());
  EXPECT_TRUE(lease->endTransaction(*second));
  mainQueue.runDue();
  EXPECT_EQ(replies, std::vector<bool>{true});
}

TEST_F(TerminationLeaseTest, FailedDeferredTerminationRepliesFalseAndGrantsAgain) {
  makeSafeTerminationFail();
  const auto token = lease->beginTransaction();
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_TRUE(lease->endTransaction(*token));
  mainQueue.runDue();
  EXPECT_EQ(replies, std::vector<bool>{false});
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  EXPECT_NE(lease->beginTransaction(), std::nullopt);
}

// A transaction never ended: the held quit is cancelled when its time-out
// falls due and not a tick before; the tokens stay open, a new transaction
// is granted, and ending the old one afterwards triggers nothing.
TEST_F(TerminationLeaseTest, TimeOutCancelsAHeldQuitAndLeavesTokensOpen) {
  const auto token = lease->beginTransaction();
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_EQ(mainQueue.latestDue(), std::chrono::seconds(30));
  mainQueue.advance(kHeldQuitTimeout - platform::Duration(1));
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(state().kind, ApplicationTerminationLeaseState::Case::pending);
  mainQueue.advance(platform::Duration(1));
  EXPECT_EQ(replies, std::vector<bool>{false});
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  const auto again = lease->beginTransaction();
  EXPECT_NE(again, std::nullopt);
  EXPECT_TRUE(lease->endTransaction(*token));
  mainQueue.runDue();
  EXPECT_EQ(mainQueue.waiting(), 0u);
  EXPECT_EQ(replies.size(), 1u);
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
}

// A time-out left over from a settled request does nothing to a later one;
// the later one's own time-out still cancels it.
TEST_F(TerminationLeaseTest, LeftoverTimeOutDoesNothingToALaterRequest) {
  makeSafeTerminationFail();
  const auto first = lease->beginTransaction();
  EXPECT_EQ(askToQuit(), TerminateReply::later);  // its time-out falls at 30 s
  EXPECT_TRUE(lease->endTransaction(*first));
  mainQueue.runDue();  // refused: back to idle, that time-out still waiting
  ASSERT_EQ(replies, std::vector<bool>{false});
  const auto second = lease->beginTransaction();
  ASSERT_TRUE(second);
  mainQueue.advance(std::chrono::seconds(10));
  EXPECT_EQ(askToQuit(), TerminateReply::later);  // a new request, a new identifier, due at 40 s
  const auto pending = state();
  mainQueue.advance(std::chrono::seconds(20));  // the first request's time-out falls
  EXPECT_EQ(state(), pending);
  EXPECT_EQ(replies.size(), 1u);
  mainQueue.advance(std::chrono::seconds(10));
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  EXPECT_EQ(replies, (std::vector<bool>{false, false}));
}

// Once the last token has ended the quit is decided: its time-out, falling
// after the deferred termination ran, changes nothing.
TEST_F(TerminationLeaseTest, TimeOutAfterTheQuitWentAheadDoesNothing) {
  const auto token = lease->beginTransaction();
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_TRUE(lease->endTransaction(*token));
  mainQueue.runDue();
  ASSERT_EQ(replies, std::vector<bool>{true});
  letTheTimeOutFall();
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::committed());
  EXPECT_EQ(replies, std::vector<bool>{true});
}

// Without a display nobody could ever quit the host again: a quit that an
// open transaction holds goes ahead at its time-out instead of being
// cancelled, through the safe termination.
TEST_F(TerminationLeaseTest, AtItsTimeOutAHeldQuitGoesAheadOnceTheDisplayIsGone) {
  const struct {
    const char* what;
    bool failSafeTermination;
    std::vector<bool> replies;
    ApplicationTerminationLeaseState after;
  } cases[] = {
      {"the safe termination succeeds", false, {true}, ApplicationTerminationLeaseState::committed()},
      {"the safe termination is refused", true, {false}, ApplicationTerminationLeaseState::idle()},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    bool prepared = false;
    auto quit = std::make_shared<TerminationLease>(
        [&] {
          prepared = true;
          return !testCase.failSafeTermination;
        },
        [this] { return displayLost; }, mainQueue.queue(), [this](bool reply) { replies.push_back(reply); });
    replies.clear();
    displayLost = false;
    const auto token = quit->beginTransaction();
    EXPECT_EQ(quit->shouldTerminate(), TerminateReply::later);
    displayLost = true;
    letTheTimeOutFall();
    EXPECT_TRUE(prepared);
    EXPECT_EQ(replies, testCase.replies);
    EXPECT_EQ(quit->state(), testCase.after);
  }
}

// The lease goes with the delegate that owns it; what it left queued holds
// it only weakly.
TEST_F(TerminationLeaseTest, DeferredTerminationOfAGoneDelegateDoesNothing) {
  const auto token = lease->beginTransaction();
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_TRUE(lease->endTransaction(*token));
  EXPECT_EQ(mainQueue.waiting(), 2u) << "the deferred termination and the time-out";
  lease.reset();
  letTheTimeOutFall();  // both run, each holding only a weak reference
  EXPECT_EQ(mainQueue.waiting(), 0u);
  EXPECT_TRUE(replies.empty());
}

// A connection that closes ends its own tokens only, and hands a quit held
// for them over once none is left.
TEST_F(TerminationLeaseTest, AClosedConnectionEndsItsTokensAndHandsTheHeldQuitOver) {
  const auto ofTheConnection = lease->beginTransaction(7);
  const auto ofAnother = lease->beginTransaction(8);
  ASSERT_TRUE(ofTheConnection && ofAnother);
  EXPECT_TRUE(lease->holdsTransaction(7));
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  testing::LogCapture log;
  lease->endTransactionsOfClosedConnection(7);
  EXPECT_TRUE(log.contains("[AppDelegate] Ending proxy lifecycle transactions whose connection has closed"));
  EXPECT_FALSE(lease->holdsTransaction(7));
  EXPECT_FALSE(lease->endTransaction(*ofTheConnection));
  mainQueue.runDue();
  EXPECT_EQ(state().kind, ApplicationTerminationLeaseState::Case::pending) << "the other connection's token holds it";
  lease->endTransactionsOfClosedConnection(8);
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::committed());
  mainQueue.runDue();
  EXPECT_EQ(replies, std::vector<bool>{true});
}

TEST_F(TerminationLeaseTest, ResetLeavesEveryStateButCommittedAlone) {
  lease->resetCommitted();
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  const auto token = lease->beginTransaction();
  askToQuit();
  const auto pending = state();
  lease->resetCommitted();
  EXPECT_EQ(state(), pending);
}

// A check cut short (the display went inside it) is settled as a refused
// quit only when one was under way: a quit held for open transactions stays.
TEST_F(TerminationLeaseTest, AnAbandonedCheckIsSettledOnlyWhenOneWasUnderWay) {
  EXPECT_FALSE(lease->abandonCheck());
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  EXPECT_EQ(askToQuit(), TerminateReply::now);  // committed, as while the check runs
  EXPECT_TRUE(lease->abandonCheck());
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  const auto token = lease->beginTransaction();
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  const auto pending = state();
  EXPECT_FALSE(lease->abandonCheck());
  EXPECT_EQ(state(), pending);
}

}  // namespace
}  // namespace talven::lifecycle
