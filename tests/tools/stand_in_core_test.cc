// The stand-in core's watch on the test program that started it: the one
// thing that keeps a killed suite from leaving cores running.
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace talven::testing {
namespace {

// A core that ignores SIGTERM still ends, with status 0, once the process it
// watches has ended, and only then; one whose watched process is gone before
// it starts ends at once.
TEST(StandInCore, TheWaitEndsWithTheWatchedProcessOnly) {
  TemporaryDirectory runtime;
  const std::string core = installStandInCore(runtime.path());
  ChildOptions watchedOptions;
  watchedOptions.executable = "/bin/sleep";
  watchedOptions.arguments = {"300"};
  ChildProcess watched(watchedOptions);
  writeFile(runtime.file("config.yaml"),
            "on_sigterm: ignore\npid_file: " + runtime.file("started") +
                "\nend_with_process: " + std::to_string(watched.pid()) + "\n",
            0644);

  ChildOptions coreOptions;
  coreOptions.executable = core;
  coreOptions.arguments = {"-f", runtime.file("config.yaml")};
  ChildProcess waiting(coreOptions);
  ASSERT_TRUE(waitUntil([&] { return !readFile(runtime.file("started")).empty(); }, std::chrono::seconds(30))) << "the core never started";
  EXPECT_FALSE(waiting.waitForExit(std::chrono::milliseconds(200))) << "the core ended while the watched process ran";

  watched.signal(SIGKILL);
  ASSERT_TRUE(watched.waitForExit(std::chrono::seconds(30)));
  const auto status = waiting.waitForExit(std::chrono::seconds(30));
  ASSERT_TRUE(status) << "the core outlived the process it watched";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  ChildProcess late(coreOptions);  // the watched pid is gone (and reaped) now
  const auto lateStatus = late.waitForExit(std::chrono::seconds(30));
  ASSERT_TRUE(lateStatus) << "a core whose watched process was gone at its start kept waiting";
  EXPECT_TRUE(WIFEXITED(*lateStatus) && WEXITSTATUS(*lateStatus) == 0) << *lateStatus;
}

}  // namespace
}  // namespace talven::testing
