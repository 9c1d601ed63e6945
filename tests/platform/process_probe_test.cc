// The process probes against real processes and /proc's text: the stat
// line's parse, canonical paths, liveness and signals.
#include "platform/process_handle.h"
#include "platform/process_kill.h"
#include "platform/process_probe.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace talven::platform {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::installStandInCore;
using testing::standInCoreOptions;
using testing::TemporaryDirectory;

// The stat line's fields are counted from the command name's last ")", so a
// name with spaces, parentheses or digits cannot shift them.
TEST(ParseProcessStat, ReadsPidStateAndStartTimeWhateverTheCommandNameAndWhetherTheProcessEnded) {
  const std::string tail = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 19 20\n";
  const struct {
    std::string text;
    std::optional<std::pair<std::int32_t, char>> expected;  // pid and state; the start is 4242
    bool ended = false;
  } cases[] = {
      {"812 (VeyraCore) S" + tail, std::pair{812, 'S'}},
      {"812 (a) b) 9 (c) Z" + tail, std::pair{812, 'Z'}, true},
      {"812 (two words) R" + tail, std::pair{812, 'R'}},
      {"812 () S" + tail, std::pair{812, 'S'}},
      {"812 (VeyraCore) X" + tail, std::pair{812, 'X'}, true},  // being reaped
      {"812 (VeyraCore) x" + tail, std::pair{812, 'x'}, true},
      {"812 (VeyraCore) D" + tail, std::pair{812, 'D'}},
      {"812 (VeyraCore) T" + tail, std::pair{812, 'T'}},
      {"812 (VeyraCore) S 1 2 3\n", std::nullopt},            // cut before the start time
      {"812 (VeyraCore) SS" + tail, std::nullopt},            // a state is one character
      {"812 (VeyraCore)  S" + tail, std::nullopt},            // fields are one space apart
      {"x812 (VeyraCore) S" + tail, std::nullopt},
      {"812 VeyraCore S" + tail, std::nullopt},               // no name at all
      {"812 (VeyraCore) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -1 19\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto stat = parseProcessStat(c.text);
    ASSERT_EQ(stat.has_value(), c.expected.has_value());
    if (!stat) continue;
    EXPECT_EQ(stat->pid, c.expected->first);
    EXPECT_EQ(stat->state, c.expected->second);
    EXPECT_EQ(stat->startTicks, 4242u);
    EXPECT_EQ(stat->hasEnded(), c.ended);
  }
}

TEST(CanonicalExistingPath, ResolvesExistingPathsAndRefusesTheRest) {
  TemporaryDirectory scratch;
  testing::writeFile(scratch.file("file"), "x");
  std::filesystem::create_symlink(scratch.file("file"), scratch.file("link"));
  std::filesystem::create_symlink(scratch.file("missing"), scratch.file("dangling"));
  const auto canonical = canonicalExistingPath(scratch.file("file"));
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonicalExistingPath(scratch.path() + "/./link"), canonical);
  EXPECT_EQ(canonicalExistingPath(scratch.path() + "/../" + std::filesystem::path(scratch.path()).filename().string() + "/file"), canonical);
  EXPECT_FALSE(canonicalExistingPath(""));
  EXPECT_FALSE(canonicalExistingPath(scratch.file("missing")));
  EXPECT_FALSE(canonicalExistingPath(scratch.file("dangling")));
  EXPECT_FALSE(canonicalExistingPath(scratch.file("file") + "/below"));
  // A NUL byte would cut the path short at a file that does exist.
  EXPECT_FALSE(canonicalExistingPath(scratch.file("file") + std::string("\0/elsewhere", 11)));

  // Paths longer than a 1024-byte buffer resolve as well.
  std::string deep = scratch.path();
  while (deep.size() < 2000) {
    deep += "/" + std::string(100, 'd');
    std::filesystem::create_directory(deep);
  }
  testing::writeFile(deep + "/file", "x");
  EXPECT_EQ(canonicalExistingPath(deep + "/file"), deep + "/file");
}

TEST(ProcessLiveness, ZombieCountsAsGoneWhileKillStillReachesIt) {
  TemporaryDirectory runtime;
  installStandInCore(runtime.path(), "exit_after: 0\n");
  ChildProcess core(standInCoreOptions(runtime.path()));
  ASSERT_TRUE(core.waitUntilExitedUnreaped(10));
  EXPECT_EQ(::kill(core.pid(), 0), 0);  // the zombie is still there for kill
  EXPECT_FALSE(isProcessAlive(core.pid()));
  ASSERT_TRUE(core.waitForExit(10));
  EXPECT_FALSE(isProcessAlive(core.pid()));
}

// A handle's failed signal carries its own errno: ESRCH through the
// descriptor of a reaped process, EPERM for this process itself.
TEST(ProcessLiveness, AHandlesRefusedSignalCarriesItsErrno) {
  TemporaryDirectory runtime;
  installStandInCore(runtime.path(), "exit_after: 0\n");
  ChildProcess core(standInCoreOptions(runtime.path()));
  const ProcessHandle handle = ProcessHandle::open(core.pid());
  ASSERT_TRUE(core.waitForExit(10));
  if (!handle.holdsDescriptor()) GTEST_SKIP() << "no process descriptors here";
  EXPECT_EQ(handle.sendSignal(SIGTERM).error(), ESRCH);
  EXPECT_EQ(ProcessHandle::open(currentProcessId()).sendSignal(0).error(), EPERM);
}

TEST(ProcessLiveness, RunningAndSignalIgnoringProcessesAreAlive) {
  TemporaryDirectory runtime;
  installStandInCore(runtime.path(), "on_sigterm: ignore\n");
  ChildProcess core(standInCoreOptions(runtime.path()));
  ASSERT_TRUE(testing::waitUntilSigtermHandled(core.pid()));
  EXPECT_TRUE(isProcessAlive(core.pid()));
  EXPECT_TRUE(isProcessAlive(1));  // EPERM or success: alive either way
  EXPECT_TRUE(sendSignal(core.pid(), SIGTERM));
  ::usleep(100000);
  EXPECT_TRUE(isProcessAlive(core.pid()));
  EXPECT_TRUE(sendSignal(core.pid(), SIGKILL));
  const auto status = core.waitForExit(10);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
  EXPECT_EQ(sendSignal(core.pid(), SIGTERM).error(), ESRCH);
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
        testing::waitUntil([&] { return returned || (longest && waiter != 0 && asleep(waiter)); }, 30);
    if (longest || !settled) core.signal(SIGKILL);
    thread.join();
    EXPECT_TRUE(settled) << "the wait neither returned nor slept";
    EXPECT_EQ(exited, longest);
    if (!settled) break;  // the process it would look at is gone
  }
  EXPECT_TRUE(core.waitForExit(10));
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
