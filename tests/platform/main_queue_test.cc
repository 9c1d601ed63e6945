// The main queue under posts from many threads at once.
#include "platform/main_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/linux/host_main_context_linux.h"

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


// The loop's polls, as a replaced poll function sees them.
struct ObservedPolls {
  std::mutex mutex;
  std::condition_variable changed;
  int ready = 0;     // polls that found something ready
  bool waiting = false;  // a poll that may sleep has begun
};
ObservedPolls gPolls;

gint observingPoll(GPollFD* descriptors, guint count, gint timeout) {
  if (timeout != 0) {
    std::lock_guard lock(gPolls.mutex);
    gPolls.waiting = true;
    gPolls.changed.notify_all();
  }
  const gint ready = g_poll(descriptors, count, timeout);
  if (ready > 0) {
    std::lock_guard lock(gPolls.mutex);
    ++gPolls.ready;
  }
  return ready;
}

int readyPolls() {
  std::lock_guard lock(gPolls.mutex);
  return gPolls.ready;
}

class ObservedLoop {
 public:
  ObservedLoop() : previous_(g_main_context_get_poll_func(hostMainContext())) {
    g_main_context_set_poll_func(hostMainContext(), observingPoll);
  }
  ~ObservedLoop() { g_main_context_set_poll_func(hostMainContext(), previous_); }

 private:
  GPollFunc previous_;
};

// Work posted from another thread that posts its reply from the main thread,
// as a queued call does: the reply runs without the loop waking itself (no
// write of its wake-up that its next poll finds), and once both have run
// nothing is left that would wake the loop again.
TEST(MainQueueTest, AReplyPostedOnTheMainThreadRunsWithoutWakingTheLoop) {
  const ObservedLoop observed;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::optional<int> readyBeforeReply;
    std::thread([&] {
      postToMainQueue([&] {
        const int readyAtPost = readyPolls();
        postToMainQueue([&, readyAtPost] { readyBeforeReply = readyPolls() - readyAtPost; });
      });
    }).join();
    ASSERT_TRUE(runMainLoopUntil([&] { return readyBeforeReply.has_value(); }, 30s));
    EXPECT_EQ(*readyBeforeReply, 0);
    const int readyAfter = readyPolls();
    for (int pass = 0; pass < 3; ++pass) g_main_context_iteration(hostMainContext(), FALSE);
    EXPECT_EQ(readyPolls(), readyAfter);
  }
}

// A post from another thread wakes the loop asleep in its poll, with no
// timer to find it later.
TEST(MainQueueTest, APostFromAnotherThreadWakesTheSleepingLoop) {
  // The queue's source in place first: attaching it wakes the loop too.
  bool primed = false;
  postToMainQueue([&] { primed = true; });
  ASSERT_TRUE(runMainLoopUntil([&] { return primed; }, 30s));
  const ObservedLoop observed;
  {
    std::lock_guard lock(gPolls.mutex);
    gPolls.waiting = false;
  }
  std::atomic<bool> ran = false;
  std::atomic<bool> wokenByTheGuard = false;
  std::thread poster([&] {
    std::unique_lock lock(gPolls.mutex);
    gPolls.changed.wait(lock, [] { return gPolls.waiting; });
    lock.unlock();
    postToMainQueue([&] { ran = true; });
    // Only keeps a missing wake-up from hanging the suite.
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (!ran && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(1ms);
    if (!ran) {
      wokenByTheGuard = true;
      g_main_context_wakeup(hostMainContext());
    }
  });
  while (!ran && !wokenByTheGuard) g_main_context_iteration(hostMainContext(), TRUE);
  poster.join();
  drainMainQueue();
  EXPECT_FALSE(wokenByTheGuard);
}

}  // namespace
}  // namespace talven::platform
