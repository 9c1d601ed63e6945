// The quit state machine with its two replaceable callables, real lease
// files and a real snapshot location: the lease decides, the termination
// sequence does the safe termination it asks for.
#include "lifecycle/termination_lease.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "core/owned_core_processes.h"
#include "lifecycle/instance_lease.h"
#include "lifecycle/termination_sequence.h"
#include "platform/application.h"
#include "platform/main_queue.h"
#include "tests/support/test_support.h"

namespace talven::lifecycle {
namespace {

using namespace std::chrono_literals;
using platform::TerminateReply;

class TerminationLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lease->replyToPendingApplicationTermination = [this](bool reply) { replies.push_back(reply); };
    lease->schedulePendingApplicationTerminationTimeout = [this](std::function<void()> timeout) {
      timeouts.push_back(std::move(timeout));
    };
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
  ApplicationTerminationLeaseState state() {
    std::lock_guard lock(lease->lock);
    return lease->state;
  }
  // Runs the main queue until the deferred termination has replied.
  void runUntilReplied(std::size_t count) {
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return replies.size() >= count; }, 10s));
  }

  testing::TemporaryDirectory dataHome;
  testing::EnvironmentScope dataHomeScope{{{"XDG_DATA_HOME", dataHome.path()}}};
  testing::TemporaryDirectory lockDirectory;
  InstanceLease instanceLease;
  core::OwnedCoreProcesses cores;
  // The queue of the host is this thread here: the sequence waits for its
  // work either way.
  TerminationSequence sequence{instanceLease, cores, [](const std::function<void()>& work) { work(); },
                               [](const platform::Window&) { return false; }};
  std::shared_ptr<TerminationLease> lease = std::make_shared<TerminationLease>(
      [this] { return sequence.prepareForSafeApplicationTermination(); }, [this] { return sequence.displayLost; });
  std::vector<bool> replies;
  std::vector<std::function<void()>> timeouts;
};

TEST_F(TerminationLeaseTest, QuitWithoutTransactionsTerminatesNowAndStaysCommitted) {
  EXPECT_EQ(askToQuit(), TerminateReply::now);
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::committed());
  EXPECT_EQ(lease->beginTransaction(), std::nullopt);
  EXPECT_EQ(askToQuit(), TerminateReply::later);  // committed: nothing more is decided
  EXPECT_TRUE(timeouts.empty());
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
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(lease->beginTransaction(), std::nullopt);  // refused while pending

  EXPECT_TRUE(lease->endTransaction(*token));
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::committed());
  runUntilReplied(1);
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
  EXPECT_EQ(timeouts.size(), 1u) << "a second quit request schedules no second time-out";
  EXPECT_FALSE(lease->endTransaction("never granted"));
  EXPECT_EQ(state().kind, ApplicationTerminationLeaseState::Case::pending);
  EXPECT_TRUE(lease->endTransaction(*first));
  EXPECT_FALSE(lease->endTransaction(*first));
  EXPECT_EQ(state().kind, ApplicationTerminationLeaseState::Case::pending);
  EXPECT_TRUE(lease->endTransaction(*second));
  runUntilReplied(1);
  EXPECT_EQ(replies, std::vector<bool>{true});
}

TEST_F(TerminationLeaseTest, FailedDeferredTerminationRepliesFalseAndGrantsAgain) {
  makeSafeTerminationFail();
  const auto token = lease->beginTransaction();
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_TRUE(lease->endTransaction(*token));
  runUntilReplied(1);
  EXPECT_EQ(replies, std::vector<bool>{false});
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  EXPECT_NE(lease->beginTransaction(), std::nullopt);
}

TEST_F(TerminationLeaseTest, TimeOutCancelsAHeldQuitAndLeavesTokensOpen) {
  const auto token = lease->beginTransaction();
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  ASSERT_EQ(timeouts.size(), 1u);
  timeouts[0]();
  EXPECT_EQ(replies, std::vector<bool>{false});
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  // Ending the token afterwards closes it and triggers nothing.
  EXPECT_TRUE(lease->endTransaction(*token));
  EXPECT_FALSE(platform::runMainLoopUntil([&] { return replies.size() > 1; }, 200ms));
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
}

TEST_F(TerminationLeaseTest, LeftoverTimeOutDoesNothingToALaterRequest) {
  const auto token = lease->beginTransaction();
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  timeouts[0]();  // first request cancelled
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(askToQuit(), TerminateReply::later);  // a new request, a new identifier
  ASSERT_EQ(timeouts.size(), 2u);
  const auto pending = state();
  timeouts[0]();  // the earlier request's time-out fires again
  EXPECT_EQ(state(), pending);
  EXPECT_EQ(replies.size(), 1u);
  timeouts[1]();
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  EXPECT_EQ(replies.size(), 2u);
}

TEST_F(TerminationLeaseTest, TimeOutAfterTheQuitWentAheadDoesNothing) {
  const auto token = lease->beginTransaction();
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_TRUE(lease->endTransaction(*token));
  runUntilReplied(1);
  timeouts[0]();
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::committed());
  EXPECT_EQ(replies.size(), 1u);
}

// The lease goes with the delegate that owns it; what it left queued holds
// it only weakly.
TEST_F(TerminationLeaseTest, DeferredTerminationOfAGoneDelegateDoesNothing) {
  const auto token = lease->beginTransaction();
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_TRUE(lease->endTransaction(*token));
  lease.reset();
  EXPECT_FALSE(platform::runMainLoopUntil([&] { return !replies.empty(); }, 200ms));
  timeouts[0]();  // holds only a weak reference too
  EXPECT_TRUE(replies.empty());
}

// The time-out cancels only a quit that transactions still hold.
TEST_F(TerminationLeaseTest, TimeOutWithoutOpenTokensLeavesThePendingQuitAlone) {
  lease->state = ApplicationTerminationLeaseState::pending("held");
  lease->cancelPendingIfNeeded("held");
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::pending("held"));
  EXPECT_TRUE(replies.empty());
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
  lease->state = ApplicationTerminationLeaseState::committed();
  EXPECT_TRUE(lease->abandonCheck());
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  lease->state = ApplicationTerminationLeaseState::pending("held");
  EXPECT_FALSE(lease->abandonCheck());
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::pending("held"));
}

}  // namespace
}  // namespace talven::lifecycle
