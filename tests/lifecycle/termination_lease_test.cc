// The quit state machine, driven through the delegate with its two
// replaceable callables, real lease files and a real snapshot location.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "app/app_delegate.h"
#include "platform/application.h"
#include "platform/main_queue.h"
#include "tests/support/test_support.h"

namespace talven::app {
namespace {

using lifecycle::ApplicationTerminationLeaseState;
using platform::TerminateReply;

class TerminationLeaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    delegate = std::make_shared<AppDelegate>();
    platform::Application::shared().setDelegate(delegate.get());
    delegate->terminationLease->replyToPendingApplicationTermination = [this](bool reply) { replies.push_back(reply); };
    delegate->terminationLease->schedulePendingApplicationTerminationTimeout = [this](std::function<void()> timeout) {
      timeouts.push_back(std::move(timeout));
    };
    ASSERT_TRUE(delegate->acquireInstanceLease(lockDirectory.file("instance.lock")));
  }
  void TearDown() override { platform::Application::shared().setDelegate(nullptr); }

  // A snapshot that can never be restored safely: a link where the file should be.
  void makeSafeTerminationFail() {
    const std::string talven = dataHome.file("TALVEN");
    ::mkdir(talven.c_str(), 0700);
    ASSERT_EQ(::symlink("/etc/hostname", (talven + "/system_proxy.json").c_str()), 0);
  }
  void letSafeTerminationSucceed() { ::unlink(dataHome.file("TALVEN/system_proxy.json").c_str()); }

  TerminateReply askToQuit() { return delegate->applicationShouldTerminate(platform::Application::shared()); }
  ApplicationTerminationLeaseState state() {
    std::lock_guard lock(delegate->terminationLease->lock);
    return delegate->terminationLease->state;
  }
  // Runs the main queue until the deferred termination has replied.
  void runUntilReplied(std::size_t count) {
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return replies.size() >= count; }, 10));
  }

  testing::TemporaryDirectory dataHome;
  testing::EnvironmentScope dataHomeScope{{{"XDG_DATA_HOME", dataHome.path()}}};
  testing::TemporaryDirectory lockDirectory;
  std::shared_ptr<AppDelegate> delegate;
  std::vector<bool> replies;
  std::vector<std::function<void()>> timeouts;
};

TEST_F(TerminationLeaseTest, QuitWithoutTransactionsTerminatesNowAndStaysCommitted) {
  EXPECT_EQ(askToQuit(), TerminateReply::now);
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::committed());
  EXPECT_EQ(delegate->beginProxyLifecycleTransaction(), std::nullopt);
  EXPECT_EQ(askToQuit(), TerminateReply::later);  // committed: nothing more is decided
  EXPECT_TRUE(timeouts.empty());
}

TEST_F(TerminationLeaseTest, FailedSafeTerminationCancelsAndReturnsToIdle) {
  makeSafeTerminationFail();
  testing::LogCapture log;
  EXPECT_EQ(askToQuit(), TerminateReply::cancel);
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  EXPECT_TRUE(log.contains("TALVEN 未能安全退出"));
  EXPECT_NE(delegate->beginProxyLifecycleTransaction(), std::nullopt);
}

TEST_F(TerminationLeaseTest, OpenTransactionHoldsTheQuitUntilItsTokenEnds) {
  const auto token = delegate->beginProxyLifecycleTransaction();
  ASSERT_TRUE(token);
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_EQ(state().kind, ApplicationTerminationLeaseState::Case::pending);
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(delegate->beginProxyLifecycleTransaction(), std::nullopt);  // refused while pending

  EXPECT_TRUE(delegate->endProxyLifecycleTransaction(*token));
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::committed());
  runUntilReplied(1);
  EXPECT_EQ(replies, std::vector<bool>{true});
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::committed());
}

TEST_F(TerminationLeaseTest, OnlyTheLastOfTwoTokensCommitsTheHeldQuit) {
  const auto first = delegate->beginProxyLifecycleTransaction();
  const auto second = delegate->beginProxyLifecycleTransaction();
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_EQ(timeouts.size(), 1u) << "a second quit request schedules no second time-out";
  EXPECT_FALSE(delegate->endProxyLifecycleTransaction("never granted"));
  EXPECT_EQ(state().kind, ApplicationTerminationLeaseState::Case::pending);
  EXPECT_TRUE(delegate->endProxyLifecycleTransaction(*first));
  EXPECT_FALSE(delegate->endProxyLifecycleTransaction(*first));
  EXPECT_EQ(state().kind, ApplicationTerminationLeaseState::Case::pending);
  EXPECT_TRUE(delegate->endProxyLifecycleTransaction(*second));
  runUntilReplied(1);
  EXPECT_EQ(replies, std::vector<bool>{true});
}

TEST_F(TerminationLeaseTest, FailedDeferredTerminationRepliesFalseAndGrantsAgain) {
  makeSafeTerminationFail();
  const auto token = delegate->beginProxyLifecycleTransaction();
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_TRUE(delegate->endProxyLifecycleTransaction(*token));
  runUntilReplied(1);
  EXPECT_EQ(replies, std::vector<bool>{false});
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  EXPECT_NE(delegate->beginProxyLifecycleTransaction(), std::nullopt);
}

TEST_F(TerminationLeaseTest, TimeOutCancelsAHeldQuitAndLeavesTokensOpen) {
  const auto token = delegate->beginProxyLifecycleTransaction();
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  ASSERT_EQ(timeouts.size(), 1u);
  timeouts[0]();
  EXPECT_EQ(replies, std::vector<bool>{false});
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  // Ending the token afterwards closes it and triggers nothing.
  EXPECT_TRUE(delegate->endProxyLifecycleTransaction(*token));
  EXPECT_FALSE(platform::runMainLoopUntil([&] { return replies.size() > 1; }, 0.2));
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
}

TEST_F(TerminationLeaseTest, LeftoverTimeOutDoesNothingToALaterRequest) {
  const auto token = delegate->beginProxyLifecycleTransaction();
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
  const auto token = delegate->beginProxyLifecycleTransaction();
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_TRUE(delegate->endProxyLifecycleTransaction(*token));
  runUntilReplied(1);
  timeouts[0]();
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::committed());
  EXPECT_EQ(replies.size(), 1u);
}

TEST_F(TerminationLeaseTest, DeferredTerminationOfAGoneDelegateDoesNothing) {
  const auto token = delegate->beginProxyLifecycleTransaction();
  EXPECT_EQ(askToQuit(), TerminateReply::later);
  EXPECT_TRUE(delegate->endProxyLifecycleTransaction(*token));
  platform::Application::shared().setDelegate(nullptr);
  delegate.reset();
  EXPECT_FALSE(platform::runMainLoopUntil([&] { return !replies.empty(); }, 0.2));
  timeouts[0]();  // holds only a weak reference too
  EXPECT_TRUE(replies.empty());
}

// The time-out cancels only a quit that transactions still hold.
TEST_F(TerminationLeaseTest, TimeOutWithoutOpenTokensLeavesThePendingQuitAlone) {
  delegate->terminationLease->state = ApplicationTerminationLeaseState::pending("held");
  delegate->cancelPendingApplicationTerminationIfNeeded("held");
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::pending("held"));
  EXPECT_TRUE(replies.empty());
}

TEST_F(TerminationLeaseTest, ResetLeavesEveryStateButCommittedAlone) {
  delegate->resetCommittedApplicationTermination();
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  const auto token = delegate->beginProxyLifecycleTransaction();
  askToQuit();
  const auto pending = state();
  delegate->resetCommittedApplicationTermination();
  EXPECT_EQ(state(), pending);
}

// A check cut short (the display went inside it) is settled as a refused
// quit only when one was under way: a quit held for open transactions stays.
TEST_F(TerminationLeaseTest, AnAbandonedCheckIsSettledOnlyWhenOneWasUnderWay) {
  auto& application = platform::Application::shared();
  EXPECT_FALSE(delegate->applicationDidAbandonTerminationCheck(application));
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  delegate->terminationLease->state = ApplicationTerminationLeaseState::committed();
  EXPECT_TRUE(delegate->applicationDidAbandonTerminationCheck(application));
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::idle());
  delegate->terminationLease->state = ApplicationTerminationLeaseState::pending("held");
  EXPECT_FALSE(delegate->applicationDidAbandonTerminationCheck(application));
  EXPECT_EQ(state(), ApplicationTerminationLeaseState::pending("held"));
}

}  // namespace
}  // namespace talven::app
