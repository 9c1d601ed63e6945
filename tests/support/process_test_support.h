// Observations of this test process that the core process tests share: its
// threads and its zombie children.
#pragma once

#include "tests/support/test_support.h"

namespace talven::testing {

// Runs one short child to its end, so that what the process layer keeps for
// the life of the process (its watcher thread and epoll descriptor) exists
// before a test counts threads or descriptors.
void startProcessLayer();

// Entries of /proc/self/task.
int threadCount();

}  // namespace talven::testing
