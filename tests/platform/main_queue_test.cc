// The main queue under posts from many threads at once.
#include "platform/main_queue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace talven::platform {
namespace {

using namespace std::chrono_literals;

// Every piece of work posted from other threads runs once, on the main
// thread, in the order each thread posted it, however the posts interleave
// with the main loop taking them.
TEST(MainQueueTest, WorkPostedFromManyThreadsAllRunsOnTheMainThreadInEachThreadsOrder) {
  constexpr int kThreads = 8;
  constexpr int kPostsEach = 5000;
  std::vector<int> nextExpected(kThreads, 0);
  int ran = 0;
  int outOfOrder = 0;
  int offMainThread = 0;
  std::vector<std::thread> posters;
  for (int thread = 0; thread < kThreads; ++thread) {
    posters.emplace_back([&, thread] {
      for (int index = 0; index < kPostsEach; ++index) {
        postToMainQueue([&, thread, index] {
          offMainThread += !isMainThread();
          outOfOrder += nextExpected[thread] != index;
          nextExpected[thread] = index + 1;
          ++ran;
        });
      }
    });
  }
  const bool allRan = runMainLoopUntil([&] { return ran == kThreads * kPostsEach; }, 60s);
  for (auto& poster : posters) poster.join();
  drainMainQueue();
  EXPECT_TRUE(allRan) << ran << " of " << kThreads * kPostsEach;
  EXPECT_EQ(ran, kThreads * kPostsEach);
  EXPECT_EQ(outOfOrder, 0);
  EXPECT_EQ(offMainThread, 0);
}

// Work that runs a nested loop, as a modal alert does, still has what is
// posted meanwhile run inside that loop, from this thread or another.
TEST(MainQueueTest, WorkPostedWhileQueuedWorkRunsANestedLoopRunsInsideIt) {
  bool postedHereRan = false;
  bool postedElsewhereRan = false;
  std::optional<bool> nestedLoopSawBoth;
  postToMainQueue([&] {
    postToMainQueue([&] { postedHereRan = true; });
    std::thread([&] { postToMainQueue([&] { postedElsewhereRan = true; }); }).join();
    nestedLoopSawBoth = runMainLoopUntil([&] { return postedHereRan && postedElsewhereRan; }, 30s);
  });
  ASSERT_TRUE(runMainLoopUntil([&] { return nestedLoopSawBoth.has_value(); }, 60s));
  EXPECT_TRUE(*nestedLoopSawBoth);
  drainMainQueue();
}

// A delay is held to the timer's range, never wrapped round: one that is not
// positive runs on the next pass, and one beyond the range does not come due
// after its remainder (2^32 ms + 1 ms would wrap to 1 ms, before the 50 ms).
TEST(MainQueueTest, ADelayOutsideTheTimersRangeIsHeldToItsEdgeNotWrappedRound) {
  const auto lateRan = std::make_shared<bool>(false);  // outlives the test, as its timer does
  int dueRan = 0;
  postToMainQueueAfter(std::chrono::milliseconds((std::int64_t{1} << 32) + 1), [lateRan] { *lateRan = true; });
  postToMainQueueAfter(-1s, [&] { ++dueRan; });
  postToMainQueueAfter(50ms, [&] { ++dueRan; });
  ASSERT_TRUE(runMainLoopUntil([&] { return dueRan == 2; }, 30s)) << dueRan << " of 2 ran";
  EXPECT_FALSE(*lateRan);
}

// The longest timeout there is waits like any other: it is not wrapped round
// into a deadline already past.
TEST(MainQueueTest, TheLongestTimeoutStillRunsTheLoopUntilDone) {
  const auto ran = std::make_shared<bool>(false);  // the work may outlive a failed wait
  postToMainQueueAfter(20ms, [ran] { *ran = true; });
  EXPECT_TRUE(runMainLoopUntil([&] { return *ran; }, Duration::max()));
}

}  // namespace
}  // namespace talven::platform
