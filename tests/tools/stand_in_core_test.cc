// The stand-in core does what its configuration says: the behaviours that
// other suites build their cores from, and its watch on the test program that
// started it, the one thing that keeps a killed suite from leaving cores
// running.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "platform/unique_fd.h"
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

// Whether `path` exists within `limit`.
bool fileExists(const std::string& path, std::chrono::milliseconds limit) {
  return waitUntil([&] { return ::access(path.c_str(), F_OK) == 0; }, limit);
}

struct PipeEnds {
  platform::UniqueFd reading;
  platform::UniqueFd writing;
};

PipeEnds makePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  return {platform::UniqueFd(ends[0]), platform::UniqueFd(ends[1])};
}

std::string readToEnd(int descriptor) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(count));
  }
}

int exitStatusOf(const std::optional<int>& status) {
  return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

TEST(StandInCore, ReportsItsInvocation) {
  TemporaryDirectory runtime;
  installStandInCore(runtime.path(), "report_file: report.json\n");
  auto options = standInCoreOptions(runtime.path());
  options.environment = std::vector<std::string>{"TMPDIR=" + runtime.file("tmp"), "ODD=a=b\nc"};
  ChildProcess core(options);
  ASSERT_TRUE(fileExists(runtime.file("report.json"), std::chrono::seconds(10)));
  const auto report = nlohmann::json::parse(readFile(runtime.file("report.json")));
  EXPECT_EQ(report["pid"], core.pid());
  EXPECT_EQ(report["arguments"],
            nlohmann::json({"-d", runtime.path(), "-f", runtime.file("config.yaml")}));
  EXPECT_EQ(report["workingDirectory"], runtime.path());
  EXPECT_EQ(report["executable"], runtime.file("VeyraCore"));
  EXPECT_EQ(report["environment"], nlohmann::json({{"TMPDIR", runtime.file("tmp")}, {"ODD", "a=b\nc"}}));
  std::vector<int> descriptors;
  for (const auto& entry : report["descriptors"]) descriptors.push_back(entry["descriptor"]);
  EXPECT_EQ(std::vector<int>(descriptors.begin(), descriptors.begin() + 3), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(report["descriptors"][0]["target"], "/dev/null");
}

TEST(StandInCore, EndsAsConfigured) {
  const struct {
    const char* name;
    std::string configuration;
    bool sendTerm;
    int exitStatus;  // -1: ended by SIGTERM itself
  } cases[] = {
      {"runs until SIGTERM, then exits 0", "", true, 0},
      {"chosen status after SIGTERM", "sigterm_exit_status: 7\n", true, 7},
      {"dies by SIGTERM", "on_sigterm: die\n", true, -1},
      {"exits at once with a status", "exit_after: 0\nexit_status: 3\n", false, 3},
      {"exits after a delay", "exit_after: 0.2\nexit_status: 4\n", false, 4},
      {"SIGTERM during the first sleep", "sleep_before: 30\n", true, 0},
      {"misspelt key", "exit_afterr: 0\n", false, 78},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    TemporaryDirectory runtime;
    installStandInCore(runtime.path(), testCase.configuration);
    ChildProcess core(standInCoreOptions(runtime.path()));
    if (testCase.sendTerm) {
      ASSERT_TRUE(waitUntilSigtermHandled(core.pid()));
      core.signal(SIGTERM);
    }
    const auto status = core.waitForExit(std::chrono::seconds(10));
    ASSERT_TRUE(status);
    if (testCase.exitStatus < 0) {
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    } else {
      EXPECT_EQ(exitStatusOf(status), testCase.exitStatus);
    }
  }
}

TEST(StandInCore, IgnoringSigtermLeavesOnlySigkill) {
  TemporaryDirectory runtime;
  installStandInCore(runtime.path(), "on_sigterm: ignore\n");
  ChildProcess core(standInCoreOptions(runtime.path()));
  ASSERT_TRUE(waitUntilSigtermHandled(core.pid()));
  core.signal(SIGTERM);
  EXPECT_FALSE(core.waitForExit(std::chrono::milliseconds(500)));
  core.signal(SIGKILL);
  const auto status = core.waitForExit(std::chrono::seconds(10));
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
}

TEST(StandInCore, WritesChosenBytesToBothStreams) {
  TemporaryDirectory runtime;
  installStandInCore(runtime.path(),
                     "stdout: \"\\xff\\xfe ok \\xc3\\xa9\\n\"\n"
                     "stderr: plain text, kept as written: \\n\n"
                     "stderr_flood: 25\n"
                     "exit_after: 0\n");
  auto output = makePipe();
  auto error = makePipe();
  auto options = standInCoreOptions(runtime.path());
  options.standardOutput = output.writing.get();
  options.standardError = error.writing.get();
  ChildProcess core(options);
  output.writing.reset();
  error.writing.reset();
  EXPECT_EQ(readToEnd(output.reading.get()), "\xff\xfe ok \xc3\xa9\n");
  EXPECT_EQ(readToEnd(error.reading.get()), "plain text, kept as written: \\n000000000\n000000001\n00000");
  EXPECT_EQ(exitStatusOf(core.waitForExit(std::chrono::seconds(10))), 0);
}

TEST(StandInCore, FloodIsNumberedLinesOfTheChosenSize) {
  TemporaryDirectory runtime;
  installStandInCore(runtime.path(), "stdout_flood: 300007\nexit_after: 0\n");
  auto output = makePipe();
  auto options = standInCoreOptions(runtime.path());
  options.standardOutput = output.writing.get();
  ChildProcess core(options);
  output.writing.reset();
  const std::string flood = readToEnd(output.reading.get());
  ASSERT_EQ(flood.size(), 300007u);
  EXPECT_EQ(flood.substr(0, 20), "000000000\n000000001\n");
  EXPECT_EQ(flood.substr(299990, 17), "000029999\n0000300");
}

// A split write delivers the first part alone, so a multi-byte character can
// be cut across two reads.
TEST(StandInCore, SplitWriteCutsACharacterAcrossWrites) {
  TemporaryDirectory runtime;
  installStandInCore(runtime.path(), "stdout: \"a\\xc3\\xa9b\"\nstdout_split_at: 2\nsplit_delay: 0.3\nexit_after: 0\n");
  auto output = makePipe();
  auto options = standInCoreOptions(runtime.path());
  options.standardOutput = output.writing.get();
  ChildProcess core(options);
  output.writing.reset();
  char buffer[16];
  const ssize_t first = ::read(output.reading.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(first, 0))), "a\xc3");
  EXPECT_EQ(readToEnd(output.reading.get()), "\xa9" "b");
}

// Seen in its first sleep, the core has written no pid file yet; the file
// follows once the sleep is over.
TEST(StandInCore, WritesItsPidAfterTheFirstSleep) {
  TemporaryDirectory runtime;
  installStandInCore(runtime.path(), "sleep_before: 1\npid_file: core.pid\n");
  ChildProcess core(standInCoreOptions(runtime.path()));
  // /proc/<pid>/syscall starts with the number of the call a process is
  // blocked in.
  const std::string sleeping = std::to_string(SYS_clock_nanosleep) + " ";
  const std::string blockedIn = "/proc/" + std::to_string(core.pid()) + "/syscall";
  ASSERT_TRUE(waitUntil([&] { return readFile(blockedIn).starts_with(sleeping); }, std::chrono::seconds(10))) << "never seen asleep";
  EXPECT_FALSE(std::filesystem::exists(runtime.file("core.pid")));
  ASSERT_TRUE(fileExists(runtime.file("core.pid"), std::chrono::seconds(10)));
  EXPECT_EQ(readFile(runtime.file("core.pid")), std::to_string(core.pid()) + "\n");
}

// A core that would run until SIGTERM ends with the exec'd program's status.
TEST(StandInCore, ExecReplacesTheRunningImage) {
  TemporaryDirectory runtime;
  installStandInCore(runtime.path(), "exec: /bin/false\n");
  ChildProcess core(standInCoreOptions(runtime.path()));
  EXPECT_EQ(exitStatusOf(core.waitForExit(std::chrono::seconds(10))), 1);
}

}  // namespace
}  // namespace talven::testing
