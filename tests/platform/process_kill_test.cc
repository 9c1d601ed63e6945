// Liveness and signals by process id, against real processes.
#include "platform/process_kill.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/process_probe.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace talven::platform {
namespace {

using testing::ChildProcess;
using testing::installStandInCore;
using testing::standInCoreOptions;
using testing::TemporaryDirectory;

TEST(ProcessLiveness, ZombieCountsAsGoneWhileKillStillReachesIt) {
  TemporaryDirectory runtime;
  installStandInCore(runtime.path(), "exit_after: 0\n");
  ChildProcess core(standInCoreOptions(runtime.path()));
  ASSERT_TRUE(core.waitUntilExitedUnreaped(std::chrono::seconds(10)));
  EXPECT_EQ(::kill(core.pid(), 0), 0);  // the zombie is still there for kill
  EXPECT_FALSE(isProcessAlive(core.pid()));
  ASSERT_TRUE(core.waitForExit(std::chrono::seconds(10)));
  EXPECT_FALSE(isProcessAlive(core.pid()));
}

TEST(ProcessLiveness, RunningAndSignalIgnoringProcessesAreAlive) {
  TemporaryDirectory runtime;
  installStandInCore(runtime.path(), "on_sigterm: ignore\n");
  ChildProcess core(standInCoreOptions(runtime.path()));
  ASSERT_TRUE(testing::waitUntilSigtermHandled(core.pid()));
  EXPECT_TRUE(isProcessAlive(core.pid()));
  EXPECT_TRUE(isProcessAlive(1));  // EPERM or success: alive either way
  // An ignored signal is discarded as it is sent, so the process is seen
  // alive afterwards with no wait for a delivery.
  EXPECT_TRUE(sendSignal(core.pid(), SIGTERM));
  EXPECT_TRUE(isProcessAlive(core.pid()));
  EXPECT_TRUE(sendSignal(core.pid(), SIGKILL));
  const auto status = core.waitForExit(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_EQ(sendSignal(core.pid(), SIGTERM).error(), ESRCH);
}

// kill() would read 0 as "my process group" and -1 as "every process".
TEST(ProcessLiveness, PidsThatNameGroupsAreNeverSignalledOrAlive) {
  for (const std::int32_t pid : {0, -1, -12345}) {
    SCOPED_TRACE(pid);
    EXPECT_EQ(sendSignal(pid, 0).error(), EINVAL);
    EXPECT_FALSE(isProcessAlive(pid));
    EXPECT_FALSE(processStartTime(pid));
    EXPECT_FALSE(processExecutablePath(pid));
  }
}

}  // namespace
}  // namespace talven::platform
