// The host process itself, run for real: what its parent hands it at start
// (a broken standard error, closed standard descriptors, a low descriptor
// limit) never hurts it, and quit signals are quit requests asked once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "lifecycle/failure_alerts.h"
#include "platform/file_system.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/proxy_settings_fixture.h"
#include "tests/support/test_support.h"

namespace talven::app {
namespace {

using nlohmann::json;
using testing::HostStartOptions;
using testing::waitUntil;

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class HostProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cores that outlive their host become our children, so we can reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sandbox.setEnvironment("TALVEN_NETWORKSETUP_JOURNAL", journalPath());
    testing::writeOwnedNetworkState(sandbox);
  }
  void TearDown() override {
    for (const pid_t core : cores) {
      ::kill(core, SIGKILL);
      ::waitpid(core, nullptr, 0);
    }
  }

  std::string journalPath() const { return sandbox.root() + "/journal.jsonl"; }
  std::size_t journalRuns(const std::string& verb) const {
    if (!platform::pathEntryExists(journalPath())) return 0;
    return occurrences(testing::readFile(journalPath()), "\"" + verb + "\"");
  }
  // Launches a stand-in core where the snapshot lives, and saves a snapshot.
  void launchCoreUnderTheProxy() {
    const std::string directory = sandbox.makeRuntimeDirectory("TALVEN", "");
    const auto launched = sandbox.talvenctl({"launch", directory});
    ASSERT_EQ(launched.exitStatus, 0) << launched.standardOutput << launched.standardError;
    cores.push_back(json::parse(launched.standardOutput).at("pid").get<pid_t>());
    testing::writeProxySnapshot(sandbox);
  }
  // A call whose work logs a line: stopping a core whose record is garbage.
  testing::CommandResult loggingCall() {
    const std::string directory = sandbox.makeRuntimeDirectory("garbage", "");
    testing::writeFile(directory + "/VeyraCore.pid", "not a record\n");
    return sandbox.talvenctl({"stop", directory});
  }
  bool answersCalls() {
    return sandbox.talvenctl({"call", "endProxyLifecycleTransaction", R"({"token":"t"})"}).standardOutput ==
           "false\n";
  }

  testing::HostSandbox sandbox;
  std::vector<pid_t> cores;
};

// With nobody left to read standard error, a log line or an alert fails its
// write; it must not end the host with the core running under the proxy.
TEST_F(HostProcessTest, StandardErrorWithoutAReaderNeverEndsTheHost) {
  ASSERT_TRUE(sandbox.startHost({.streams = HostStartOptions::Streams::brokenPipe})) << sandbox.hostLog();
  const auto logged = loggingCall();
  EXPECT_EQ(logged.exitStatus, 0) << logged.standardError;
  EXPECT_EQ(logged.standardOutput, "false\n");

  launchCoreUnderTheProxy();
  testing::writeOwnedNetworkState(sandbox, R"([{"verb": "-setsecurewebproxy", "action": "fail"}])");
  ::kill(sandbox.hostPid(), SIGTERM);
  ASSERT_TRUE(waitUntil([&] { return journalRuns("-setsecurewebproxy") > 0 || !sandbox.hostIsRunning(); }, std::chrono::seconds(30)));
  // The refusal logs and shows its alert before the main loop is free again.
  EXPECT_TRUE(waitUntil([&] { return answersCalls() || !sandbox.hostIsRunning(); }, std::chrono::seconds(30)));
  EXPECT_TRUE(sandbox.hostIsRunning()) << "exit " << sandbox.waitForHostExit(std::chrono::seconds(0)).value_or(-1);
  EXPECT_EQ(sandbox.talvenctl({"begin"}).exitStatus, 0) << "the quit was refused, not left half done";
  EXPECT_TRUE(platform::pathEntryExists(testing::proxySnapshotPath(sandbox)));
}

// The lock file is "never written": with descriptors 0 to 2 closed by our
// parent it would have become standard error and taken every log line.
TEST_F(HostProcessTest, ClosedStandardDescriptorsAreFilledWithDevNull) {
  ASSERT_TRUE(sandbox.startHost({.streams = HostStartOptions::Streams::closed}));
  for (const int descriptor : {0, 1, 2}) {
    const std::string link = "/proc/" + std::to_string(sandbox.hostPid()) + "/fd/" + std::to_string(descriptor);
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink(link, error), "/dev/null") << descriptor << " " << error.message();
  }
  EXPECT_EQ(loggingCall().standardOutput, "false\n");
  const std::string lockFile = sandbox.lockPath();
  ASSERT_TRUE(platform::pathEntryExists(lockFile));
  EXPECT_EQ(testing::readFile(lockFile), "");
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0);
}

// The soft and hard "Max open files" of a process.
std::pair<std::string, std::string> descriptorLimitsOf(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
  }
  std::istringstream fields(line.substr(std::string("Max open files").size()));
  std::string soft, hard;
  fields >> soft >> hard;
  return {soft, hard};
}

// Started with a small soft limit, the host takes all the hard limit allows;
// the core it launches starts with the limits the host was given.
TEST_F(HostProcessTest, DescriptorSoftLimitIsRaisedForTheHostAlone) {
  rlimit ours{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ours), 0);
  constexpr unsigned long kGivenSoftLimit = 1024;
  if (ours.rlim_max <= kGivenSoftLimit) GTEST_SKIP() << "the hard limit leaves nothing to raise";
  ASSERT_TRUE(sandbox.startHost({.descriptorSoftLimit = kGivenSoftLimit})) << sandbox.hostLog();
  const std::string hard = ours.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(ours.rlim_max);
  EXPECT_EQ(descriptorLimitsOf(sandbox.hostPid()), std::make_pair(hard, hard));
  launchCoreUnderTheProxy();
  EXPECT_EQ(descriptorLimitsOf(cores.back()), std::make_pair(std::to_string(kGivenSoftLimit), hard));
}

// A runtime directory that others may enter is not ours alone: the socket
// goes to the state directory, where the lock always is, instead.
TEST_F(HostProcessTest, WithoutAPrivateRuntimeDirectoryTheSocketLivesBesideTheLock) {
  ASSERT_EQ(::chmod(sandbox.runtimeDirectory().c_str(), 0750), 0);
  const std::string fallback = sandbox.stateDirectory();
  sandbox.setTemporaryDirectory(fallback);
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  struct stat lock {};
  ASSERT_EQ(::lstat(sandbox.lockPath().c_str(), &lock), 0);
  EXPECT_TRUE(S_ISREG(lock.st_mode));
  EXPECT_EQ(lock.st_mode & 0777, 0600u);
  struct stat directory {};
  ASSERT_EQ(::lstat(fallback.c_str(), &directory), 0);
  EXPECT_EQ(directory.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.runtimeDirectory())) << "neither lock nor socket there";
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0);
}

// Asking the programs for their version or usage starts nothing: no lease,
// no socket, no display, no hand-over to a running host. A display that
// cannot be opened would be tried (and complain) by a host that started.
TEST_F(HostProcessTest, VersionAndHelpPrintAndStartNothing) {
  sandbox.setEnvironment("DISPLAY", ":64999");
  const auto runtimeEntries = [&] {
    std::vector<std::string> names;
    for (const auto& directory : {sandbox.runtimeDirectory(), sandbox.root() + "/tmp"}) {
      if (!std::filesystem::exists(directory)) continue;
      for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().string());
    }
    return names;
  };
  struct Case {
    const char* program;
    const char* option;
    const char* printed;
  };
  for (const bool primaryRunning : {false, true}) {
    if (primaryRunning) {
      ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
    }
    const auto before = runtimeEntries();
    for (const Case& row : {Case{"talven-host", "--version", "talven-host " TALVEN_TEST_VERSION "\n"},
                            Case{"talven-host", "--help", "Usage: talven-host"}, Case{"talven-host", "-h", "Usage: talven-host"},
                            Case{"talvenctl", "--version", "talvenctl " TALVEN_TEST_VERSION "\n"},
                            Case{"talvenctl", "--help", "Sends one call"}}) {
      SCOPED_TRACE(std::string(row.program) + " " + row.option + (primaryRunning ? " beside a primary" : ""));
      auto environment = sandbox.environment();
      const auto result = testing::runCommand({testing::builtProgram(row.program), row.option}, &environment, std::chrono::seconds(60));
      EXPECT_EQ(result.exitStatus, 0) << result.standardError;
      EXPECT_EQ(result.standardOutput.rfind(row.printed, 0), 0u) << result.standardOutput;
      EXPECT_EQ(result.standardError, "");
      EXPECT_EQ(runtimeEntries(), before);
    }
    if (primaryRunning) {
      EXPECT_TRUE(sandbox.hostIsRunning());
    }
  }
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
}

// A command line the host does not know starts nothing: the usage goes to
// standard error with status 2, before any lease, socket or display, and a
// running primary goes on.
TEST_F(HostProcessTest, UsageErrorsPrintTheUsageAndStartNothing) {
  sandbox.setEnvironment("DISPLAY", ":64999");
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& directory : {sandbox.runtimeDirectory(), sandbox.root() + "/tmp", sandbox.stateHome()}) {
      if (!std::filesystem::exists(directory)) continue;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(directory)) {
        names.push_back(entry.path().string());
      }
    }
    return names;
  };
  const std::vector<std::vector<std::string>> commandLines = {
      {"--bogus"}, {"-x"}, {"operand"}, {"--recover", "--bogus"}, {"--version", "--bogus"}, {"--", "--version"},
      {"--recover=yes"}};
  for (const bool primaryRunning : {false, true}) {
    if (primaryRunning) {
      ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
    }
    const auto before = entries();
    for (const auto& commandLine : commandLines) {
      SCOPED_TRACE(commandLine.front() + (primaryRunning ? " beside a primary" : ""));
      std::vector<std::string> arguments{testing::builtProgram("talven-host")};
      arguments.insert(arguments.end(), commandLine.begin(), commandLine.end());
      auto environment = sandbox.environment();
      const auto result = testing::runCommand(arguments, &environment, std::chrono::seconds(60));
      EXPECT_EQ(result.exitStatus, 2) << result.standardError;
      EXPECT_EQ(result.standardOutput, "");
      EXPECT_EQ(result.standardError.rfind("talven-host: ", 0), 0u) << result.standardError;
      EXPECT_NE(result.standardError.find("\nUsage: talven-host"), std::string::npos) << result.standardError;
      EXPECT_EQ(entries(), before);
    }
    if (primaryRunning) {
      EXPECT_TRUE(sandbox.hostIsRunning());
    }
  }
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
}

TEST_F(HostProcessTest, EachQuitSignalQuitsTheHost) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
    EXPECT_EQ(sandbox.signalHostAndWait(signal, std::chrono::seconds(30)), 0) << strsignal(signal) << sandbox.hostLog();
  }
}

// Quit signals that come while a slow check refuses the quit join that one
// request: one check, one alert, and the host serves again afterwards. The
// check runs at once, or after the last transaction of a held quit ends.
TEST_F(HostProcessTest, QuitSignalsDuringACheckJoinIt) {
  for (const bool held : {false, true}) {
    SCOPED_TRACE(held ? "held by a transaction" : "asked at once");
    ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
    std::filesystem::remove(journalPath());
    testing::writeOwnedNetworkState(sandbox);
    launchCoreUnderTheProxy();
    // The command runner gives up on the hanging tool after its time limit.
    testing::writeOwnedNetworkState(sandbox, R"([{"verb": "-setsecurewebproxy", "action": "hang"}])");
    std::string token;
    std::unique_ptr<testing::HeldTransaction> transaction;
    if (held) {
      transaction = sandbox.beginHeldTransaction();
      ASSERT_TRUE(transaction->token()) << transaction->printed();
      token = *transaction->token();
    }
    ::kill(sandbox.hostPid(), SIGTERM);
    // Its reply comes after the check that ending the last token starts.
    std::thread ending;
    if (held) {
      // A begin that came before the quit was held is ended again at once.
      ASSERT_TRUE(waitUntil(
          [&] {
            const auto begun = sandbox.talvenctl({"begin"});
            if (begun.exitStatus == 0) sandbox.talvenctl({"end", json::parse(begun.standardOutput).get<std::string>()});
            return begun.exitStatus == 1;
          },
          std::chrono::seconds(30)))
          << "pending";
      ending = std::thread([&] { EXPECT_EQ(sandbox.talvenctl({"end", token}).standardOutput, "true\n"); });
    }
    const bool checking = waitUntil([&] { return journalRuns("-setsecurewebproxy") > 0; }, std::chrono::seconds(30));
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::kill(sandbox.hostPid(), signal);
    if (ending.joinable()) ending.join();
    ASSERT_TRUE(checking) << sandbox.hostLog();
    const std::string refusal = lifecycle::kProxyRestoreFailureMessage;
    ASSERT_TRUE(waitUntil([&] { return sandbox.hostLog().find(refusal) != std::string::npos; }, std::chrono::seconds(60)))
        << sandbox.hostLog();
    const std::size_t runsOfOneCheck = journalRuns("-setsecurewebproxy");
    // A replayed request would hold the main loop, so this answer comes after
    // it would have started and finished.
    ASSERT_TRUE(waitUntil([&] { return answersCalls(); }, std::chrono::seconds(60)));
    const std::string log = sandbox.hostLog();
    // One alert: each of its texts once on standard error, where the log
    // writes it.
    EXPECT_EQ(occurrences(log, refusal), 1u) << log;
    EXPECT_EQ(occurrences(log, lifecycle::kTerminationFailureTitle), 1u) << log;
    EXPECT_EQ(journalRuns("-setsecurewebproxy"), runsOfOneCheck);
    EXPECT_TRUE(sandbox.hostIsRunning());
    ::kill(sandbox.hostPid(), SIGKILL);
    sandbox.waitForHostExit(std::chrono::seconds(30));
    for (const pid_t core : cores) ::kill(core, SIGKILL);
    std::filesystem::remove_all(sandbox.dataHome() + "/TALVEN");
    std::filesystem::remove(sandbox.root() + "/host.log");
  }
}

}  // namespace
}  // namespace talven::app
