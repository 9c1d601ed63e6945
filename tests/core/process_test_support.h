// Observations of this test process that the core process tests share: its
// threads, its zombie children, and a bounded wait for a condition.
#pragma once

#include <chrono>
#include <functional>

namespace talven::testing {

// Runs one short child to its end, so that what the process layer keeps for
// the life of the process (its watcher thread and epoll descriptor) exists
// before a test counts threads or descriptors.
void startProcessLayer();

// Entries of /proc/self/task.
int threadCount();
// Children of this process in state Z, from /proc/<pid>/stat.
int zombieChildCount();
// Polls `condition` until it holds or `limit` has passed; true when it held.
// The limit only keeps a broken build from hanging; no test depends on it.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds limit = std::chrono::milliseconds(20000));

}  // namespace talven::testing
