// Process handles on real processes: a refused signal's errno, and waits of
// every length.
#include "platform/process_handle.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "platform/process_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace talven::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::installStandInCore;
using testing::standInCoreOptions;
using testing::TemporaryDirectory;

// A handle's failed signal carries its own errno: ESRCH through the
// descriptor of a reaped process, EPERM for this process itself.
TEST(ProcessHandle, ARefusedSignalCarriesItsErrno) {
  TemporaryDirectory runtime;
  installStandInCore(runtime.path(), "exit_after: 0\n");
  ChildProcess core(standInCoreOptions(runtime.path()));
  const ProcessHandle handle = ProcessHandle::open(core.pid());
  ASSERT_TRUE(core.waitForExit(std::chrono::seconds(10)));
  if (!handle.holdsDescriptor()) GTEST_SKIP() << "no process descriptors here";
  EXPECT_EQ(handle.sendSignal(SIGTERM).error(), ESRCH);
  EXPECT_EQ(ProcessHandle::open(currentProcessId()).sendSignal(0).error(), EPERM);
}

// No length of wait wraps round into another: one that is not positive, the
// most negative included, only looks at a running process, and the longest
// there is still lasts until the process ends.
TEST(ProcessHandleWait, AWaitNotPositiveOnlyLooksAndTheLongestLastsUntilTheEnd) {
  TemporaryDirectory runtime;
  installStandInCore(runtime.path(), "");
  ChildProcess core(standInCoreOptions(runtime.path()));
  const ProcessHandle handle = ProcessHandle::open(core.pid());
  if (!handle.holdsDescriptor()) GTEST_SKIP() << "no process descriptors here";
  const auto asleep = [](pid_t thread) {
    const auto stat = parseProcessStat(testing::readFile("/proc/self/task/" + std::to_string(thread) + "/stat"));
    return stat && stat->state == 'S';
  };
  for (const Duration timeout : {Duration::zero(), Duration(-1s), Duration::min(), Duration::max()}) {
    SCOPED_TRACE(timeout.count());
    const bool longest = timeout == Duration::max();
    std::atomic<pid_t> waiter = 0;
    std::atomic<bool> returned = false;
    bool exited = false;
    std::thread thread([&] {
      waiter = static_cast<pid_t>(::syscall(SYS_gettid));
      exited = handle.waitForExit(timeout);
      returned = true;
    });
    // The longest wait is seen asleep in the kernel before the process ends.
    const bool settled =
        testing::waitUntil([&] { return returned || (longest && waiter != 0 && asleep(waiter)); }, std::chrono::seconds(30));
    if (longest || !settled) core.signal(SIGKILL);
    thread.join();
    EXPECT_TRUE(settled) << "the wait neither returned nor slept";
    EXPECT_EQ(exited, longest);
    if (!settled) break;  // the process it would look at is gone
  }
  EXPECT_TRUE(core.waitForExit(std::chrono::seconds(10)));
}

}  // namespace
}  // namespace talven::platform
