// The main thread's queue: work posted from any thread runs on the main loop.
#pragma once

#include <functional>

#include "platform/duration.h"

namespace talven::platform {

using Work = std::function<void()>;

// Runs `work` on the main loop after the current pass, in posting order.
void postToMainQueue(Work work);
// Runs `work` on the main loop `delay` after the call, to the millisecond; a
// delay that is not positive means the next pass.
void postToMainQueueAfter(Duration delay, Work work);
// Runs the main loop until `done` is true, or until `timeout` passes; true
// when `done` became true. For tests and the entry's own waits.
bool runMainLoopUntil(const std::function<bool()>& done, Duration timeout);
// Runs what is ready on the main loop at this moment (a datagram waiting on
// an observed socket, work already posted), without waiting for more. For a
// command that runs no loop of its own.
void dispatchReadyMainLoopWork();
bool isMainThread();
// Runs, on the calling (main) thread, everything posted to the main queue so
// far and whatever that posts in turn, without running the rest of the loop.
// At exit this delivers replies that queued work has already posted.
void drainMainQueue();

}  // namespace talven::platform
