#include <glib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/linux/host_main_context_linux.h"
#include "platform/main_queue.h"

namespace talven::platform {

namespace {

const std::thread::id kMainThread = std::this_thread::get_id();

gboolean runOnce(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

// The source owns its work, whether it fires or is removed unfired.
void deleteWork(gpointer data) { delete static_cast<Work*>(data); }

// Posted work waits here in posting order; one source of the host's
// context runs it. That source is made by the first post or loop run and kept
// for the life of the process. It is ready while work waits: the loop asks
// it so before every poll, so a post from the main thread itself needs no
// wake-up, and a post from another thread wakes the context once, when the
// queue was empty. Taking a batch writes nothing the loop would wake for.
struct MainQueue {
  std::mutex mutex;
  std::deque<Work> work;
  bool scheduled = false;
  GSource* source = nullptr;
};

MainQueue& mainQueue() {
  static MainQueue queue;
  return queue;
}

bool workIsWaiting() {
  std::lock_guard lock(mainQueue().mutex);
  return mainQueue().scheduled;
}

// Runs what is queued now; work posted meanwhile waits for the next pass.
void runQueuedWork() {
  std::deque<Work> batch;
  {
    std::lock_guard lock(mainQueue().mutex);
    batch.swap(mainQueue().work);
    mainQueue().scheduled = false;
  }
  for (auto& work : batch) work();
}

gboolean prepareQueuedWork(GSource*, gint* timeout) {
  *timeout = -1;
  return workIsWaiting();
}

gboolean checkQueuedWork(GSource*) { return workIsWaiting(); }

gboolean dispatchQueuedWork(GSource*, GSourceFunc, gpointer) {
  runQueuedWork();
  return G_SOURCE_CONTINUE;
}

GSourceFuncs queuedWorkFuncs = {prepareQueuedWork, checkQueuedWork, dispatchQueuedWork, nullptr, nullptr, nullptr};

// Caller holds the queue's mutex.
GSource* queueSource(MainQueue& queue) {
  if (queue.source == nullptr) {
    queue.source = g_source_new(&queuedWorkFuncs, sizeof(GSource));
    g_source_set_priority(queue.source, G_PRIORITY_DEFAULT);
    // Work that runs a nested loop (a modal alert) still has later posts run
    // meanwhile, as it would with a source of their own.
    g_source_set_can_recurse(queue.source, TRUE);
    g_source_attach(queue.source, hostMainContext());
  }
  return queue.source;
}

}  // namespace

void postToMainQueue(Work work) {
  auto& queue = mainQueue();
  {
    std::lock_guard lock(queue.mutex);
    queue.work.push_back(std::move(work));
    if (queue.scheduled) return;
    queue.scheduled = true;
    queueSource(queue);
  }
  // The thread that runs the loop asks the source before it next polls; any
  // other may find it asleep in the poll. Woken after the lock is released:
  // the woken main thread goes straight for the work, and would otherwise
  // sleep again until this thread let go.
  if (!g_main_context_is_owner(hostMainContext())) g_main_context_wakeup(hostMainContext());
}

void drainMainQueue() {
  for (;;) {
    {
      std::lock_guard lock(mainQueue().mutex);
      if (mainQueue().work.empty()) return;
    }
    runQueuedWork();
  }
}

void postToMainQueueAfter(Duration delay, Work work) {
  // The timer counts in an unsigned int of milliseconds; a longer delay is
  // held at its end rather than wrapped round to a short one.
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
  const auto timerMilliseconds = static_cast<guint>(std::clamp<std::int64_t>(milliseconds, 0, G_MAXUINT));
  addHostTimeout(timerMilliseconds, runOnce, new Work(std::move(work)), deleteWork);
}

bool runMainLoopUntil(const std::function<bool()>& done, Duration timeout) {
  const auto deadline = deadlineAfter(timeout);
  bool timedOut = false;
  {
    // A post from another thread may have made the queue's source. Taking
    // the queue's lock orders that before this thread's first use of it where
    // the race detector can see it; the library's own locks it cannot.
    std::lock_guard lock(mainQueue().mutex);
    queueSource(mainQueue());
  }
  // A timer wakes the loop now and then so the deadline is noticed.
  const guint timer = addHostTimeout(
      20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    g_main_context_iteration(hostMainContext(), TRUE);
  }
  removeHostSource(timer);
  return !timedOut;
}

void dispatchReadyMainLoopWork() {
  while (g_main_context_iteration(hostMainContext(), FALSE)) {
  }
}

bool isMainThread() { return std::this_thread::get_id() == kMainThread; }

}  // namespace talven::platform
