#include <glib.h>

#include <chrono>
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

// Posted work waits here in posting order; one idle source runs it.
struct MainQueue {
  std::mutex mutex;
  std::deque<Work> work;
  bool scheduled = false;
};

MainQueue& mainQueue() {
  static MainQueue queue;
  return queue;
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

}  // namespace

void postToMainQueue(Work work) {
  auto& queue = mainQueue();
  {
    std::lock_guard lock(queue.mutex);
    queue.work.push_back(std::move(work));
    if (queue.scheduled) return;
    queue.scheduled = true;
  }
  // The host's context wakes up when a source is attached from another
  // thread. Attached after the lock is released: the woken main thread goes
  // straight for it, and would otherwise sleep again until this thread let
  // go. An idle source that finds the work already taken runs empty.
  addHostIdle(
      G_PRIORITY_DEFAULT,
      [](gpointer) -> gboolean {
        runQueuedWork();
        return G_SOURCE_REMOVE;
      },
      nullptr, nullptr);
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

void postToMainQueueAfter(double seconds, Work work) {
  const auto milliseconds = static_cast<guint>(seconds < 0 ? 0 : seconds * 1000.0);
  addHostTimeout(milliseconds, runOnce, new Work(std::move(work)), deleteWork);
}

bool runMainLoopUntil(const std::function<bool()>& done, double timeoutSeconds) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeoutSeconds));
  bool timedOut = false;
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

bool isMainThread() { return std::this_thread::get_id() == kMainThread; }

}  // namespace talven::platform
