// The core methods of the channel against a real host process and the
// stand-in core: what the interface sees, and what the host keeps.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "platform/file_system.h"
#include "tests/support/host_sandbox.h"

namespace talven::app {
namespace {

using platform::flutter::EncodableMap;
using platform::flutter::EncodableValue;
using platform::flutter::MethodReply;

EncodableValue arguments(std::initializer_list<std::pair<const char*, std::string>> entries) {
  EncodableMap map;
  for (const auto& [key, value] : entries) map[EncodableValue(key)] = EncodableValue(value);
  return EncodableValue(map);
}

const EncodableValue* field(const MethodReply& reply, const char* key) {
  const auto* map = reply.result.getIf<EncodableMap>();
  if (map == nullptr) return nullptr;
  const auto entry = map->find(EncodableValue(key));
  return entry == map->end() ? nullptr : &entry->second;
}

int countEntries(const std::string& directory) {
  int count = 0;
  if (DIR* stream = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(stream)) count += entry->d_name[0] != '.';
    ::closedir(stream);
  }
  return count;
}

// Reaps `child` once it has exited, waiting at most `seconds`; its wait
// status, or none while it still runs.
std::optional<int> reapWithin(pid_t child, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  do {
    int status = 0;
    if (::waitpid(child, &status, WNOHANG) == child) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

// What each descriptor in `directory` (a /proc/<pid>/fd) refers to.
std::string describeDescriptors(const std::string& directory) {
  std::string text;
  if (DIR* stream = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(stream)) {
      if (entry->d_name[0] == '.') continue;
      char target[4096] = {};
      const ssize_t length = ::readlink((directory + "/" + entry->d_name).c_str(), target, sizeof(target) - 1);
      text += std::string(entry->d_name) + " -> " + (length > 0 ? std::string(target, length) : "?") + "\n";
    }
    ::closedir(stream);
  }
  return text;
}

// Descriptors in `directory` (a /proc/<pid>/fd) whose target begins with `prefix`.
int countTargets(const std::string& directory, const std::string& prefix) {
  int count = 0;
  std::istringstream lines(describeDescriptors(directory));
  for (std::string line; std::getline(lines, line);) count += line.find(" -> " + prefix) != std::string::npos;
  return count;
}

class CoreChannelEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  }
  MethodReply callOk(const std::string& method, const EncodableValue& args) {
    const auto reply = sandbox.call(method, args);
    EXPECT_TRUE(reply && *reply) << method;
    if (!reply || !*reply) return {};
    EXPECT_FALSE((*reply)->isError) << method << ": " << (*reply)->errorCode;
    return **reply;
  }
  MethodReply launch(const std::string& directory) {
    return callOk("launchOwnedCore", arguments({{"directory", directory}}));
  }
  testing::HostSandbox sandbox;
};

TEST_F(CoreChannelEndToEndTest, LaunchRepliesAnIntegerPidAndTheRecordOnDisk) {
  const std::string directory = sandbox.makeRuntimeDirectory("core", "");
  const auto reply = launch(directory);
  const auto* pid = field(reply, "pid");
  const auto* record = field(reply, "pidRecordContents");
  ASSERT_TRUE(pid && record);
  ASSERT_TRUE(pid->holds<std::int32_t>()) << "an integer, not text";
  EXPECT_EQ(record->as<std::string>(), testing::readFile(directory + "/VeyraCore.pid"));
  EXPECT_EQ(record->as<std::string>().rfind("v2 " + std::to_string(pid->as<std::int32_t>()) + " ", 0), 0u);
  EXPECT_EQ(callOk("terminateOwnedCore", arguments({{"directory", directory}})).result, EncodableValue(true));
}

TEST_F(CoreChannelEndToEndTest, DirectorySpellingsAddressOneTrackedCore) {
  const std::string directory = sandbox.makeRuntimeDirectory("core", "");
  const std::string record = field(launch(directory + "/"), "pidRecordContents")->as<std::string>();
  const auto status = callOk("ownedCoreStatus", arguments({{"directory", directory + "/./"}, {"expectedContents", record}}));
  EXPECT_NE(field(status, "isRunning"), nullptr) << "the status map, not null";
  const auto again = sandbox.call("launchOwnedCore", arguments({{"directory", directory + "/../core"}}));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->errorCode, "core_launch_failed");
  EXPECT_EQ((*again)->errorDetails, EncodableValue("An VeyraCore generation is already tracked"));
  const auto other = callOk("ownedCoreStatus", arguments({{"directory", directory}, {"expectedContents", "v2 2 1 0\n"}}));
  EXPECT_TRUE(other.result.isNull()) << "another record text names no tracked core";
  EXPECT_EQ(callOk("terminateOwnedCoreRecord",
                   arguments({{"directory", "/" + directory + "//"}, {"expectedContents", record}}))
                .result,
            EncodableValue(true));
  EXPECT_FALSE(platform::pathEntryExists(directory + "/VeyraCore.pid"));
}

TEST_F(CoreChannelEndToEndTest, StatusReportsTheExitStatusOnceTheCoreHasEnded) {
  const std::string directory = sandbox.makeRuntimeDirectory("core", "stdout: \"bye\\n\"\nexit_after: 0.3\nexit_status: 7\n");
  const std::string record = field(launch(directory), "pidRecordContents")->as<std::string>();
  const auto statusArguments = arguments({{"directory", directory}, {"expectedContents", record}});
  const auto running = callOk("ownedCoreStatus", statusArguments);
  EXPECT_EQ(*field(running, "isRunning"), EncodableValue(true));
  EXPECT_EQ(field(running, "exitCode"), nullptr);
  // Each status hands over only what came since the one before.
  std::string output = field(running, "standardOutput")->as<std::string>();
  MethodReply ended;
  for (int attempt = 0; attempt < 200; ++attempt) {
    ended = callOk("ownedCoreStatus", statusArguments);
    output += field(ended, "standardOutput")->as<std::string>();
    if (*field(ended, "isRunning") == EncodableValue(false)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(field(ended, "exitCode"), nullptr);
  EXPECT_EQ(field(ended, "exitCode")->integerValue(), 7);
  EXPECT_EQ(output, "bye\n");
  EXPECT_EQ(callOk("removeOwnedCorePidRecord", statusArguments).result, EncodableValue(true));
  EXPECT_TRUE(callOk("ownedCoreStatus", statusArguments).result.isNull()) << "removal forgets the ended core";
}

// Removing the record of a running core forgets it but does not end it: its
// later output is dropped, never answered with a broken pipe.
TEST_F(CoreChannelEndToEndTest, ForgottenRunningCoreWritesOnAndLives) {
  const std::string marker = sandbox.root() + "/survived";
  const std::string directory = sandbox.makeRuntimeDirectory(
      "core", "on_sigpipe: die\nsleep_before: 0.5\nstdout_flood: 1048576\nexec: /usr/bin/touch\nexec_arguments: " + marker + "\n");
  const std::string record = field(launch(directory), "pidRecordContents")->as<std::string>();
  EXPECT_EQ(callOk("removeOwnedCorePidRecord", arguments({{"directory", directory}, {"expectedContents", record}}))
                .result,
            EncodableValue(true));
  EXPECT_TRUE(callOk("ownedCoreStatus", arguments({{"directory", directory}, {"expectedContents", record}}))
                  .result.isNull());
  bool survived = false;
  for (int attempt = 0; attempt < 500 && !survived; ++attempt) {
    survived = platform::pathEntryExists(marker);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(survived) << "the core wrote a mebibyte after it was forgotten, then went on";
}

// A core outlives a host killed with SIGKILL. It holds none of the host's
// descriptors, so the next host becomes primary and stops it by its record.
TEST_F(CoreChannelEndToEndTest, CoreLeftByAKilledHostIsStoppedByTheNextHost) {
  const std::string directory = sandbox.makeRuntimeDirectory("core", "");
  const pid_t core = field(launch(directory), "pid")->as<std::int32_t>();
  ::kill(sandbox.hostPid(), SIGKILL);
  ASSERT_TRUE(sandbox.waitForHostExit(std::chrono::seconds(10)));
  ASSERT_EQ(::kill(core, 0), 0) << "the core outlived its host";
  ASSERT_TRUE(sandbox.startHost()) << "the next host becomes primary: " << sandbox.hostLog();
  EXPECT_EQ(callOk("terminateOwnedCore", arguments({{"directory", directory}})).result, EncodableValue(true));
  int status = 0;
  ASSERT_EQ(::waitpid(core, &status, 0), core) << "it ended, and was ours to reap";
  EXPECT_FALSE(platform::pathEntryExists(directory + "/VeyraCore.pid"));
}

// An update replaces "VeyraCore" while a core left by a killed host still
// runs from the old file: the next host's stop by record still proves that
// core and ends it. A record naming an unrelated process is still refused.
TEST_F(CoreChannelEndToEndTest, CoreWhoseExecutableWasReplacedIsStoppedByTheNextHost) {
  const std::string directory = sandbox.makeRuntimeDirectory("core", "");
  const auto launched = launch(directory);
  const pid_t core = field(launched, "pid")->as<std::int32_t>();
  const std::string recordFile = sandbox.root() + "/record";
  testing::writeFile(recordFile, field(launched, "pidRecordContents")->as<std::string>());
  ::kill(sandbox.hostPid(), SIGKILL);
  ASSERT_TRUE(sandbox.waitForHostExit(std::chrono::seconds(10)));
  std::filesystem::copy_file(testing::builtProgram("VeyraCore"), directory + "/VeyraCore.update");
  ASSERT_EQ(::rename((directory + "/VeyraCore.update").c_str(), (directory + "/VeyraCore").c_str()), 0);
  ASSERT_TRUE(testing::readFile("/proc/" + std::to_string(core) + "/stat").size() > 0);

  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const auto stopped = sandbox.talvenctl({"stop-record", directory, "--record-file", recordFile});
  EXPECT_EQ(stopped.exitStatus, 0) << stopped.standardError;
  EXPECT_EQ(stopped.standardOutput, "true\n");
  const auto status = reapWithin(core, 20);
  if (!status) ::kill(core, SIGKILL);
  ASSERT_TRUE(status) << "it ended, and was ours to reap";
  EXPECT_TRUE(WIFEXITED(*status)) << "SIGTERM sufficed";
  EXPECT_FALSE(platform::pathEntryExists(directory + "/VeyraCore.pid"));

  // An unrelated process under a record of its real pid and start time.
  const pid_t unrelated = ::fork();
  ASSERT_GE(unrelated, 0);
  if (unrelated == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string stat = testing::readFile("/proc/" + std::to_string(unrelated) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string value;
  for (int field = 3; field <= 22; ++field) fields >> value;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const unsigned long long start = std::stoull(value);
  const std::string foreign = "v2 " + std::to_string(unrelated) + " " + std::to_string(start / ticks) + " " +
                              std::to_string(start % ticks * 1000000 / ticks) + "\n";
  testing::writeFile(directory + "/VeyraCore.pid", foreign);
  testing::writeFile(recordFile, foreign);
  const auto refused = sandbox.talvenctl({"stop-record", directory, "--record-file", recordFile});
  EXPECT_EQ(refused.standardOutput, "false\n");
  EXPECT_EQ(::kill(unrelated, 0), 0) << "the unrelated process lives";
  EXPECT_EQ(testing::readFile(directory + "/VeyraCore.pid"), foreign);
  ::kill(unrelated, SIGKILL);
  ::waitpid(unrelated, nullptr, 0);
}

TEST_F(CoreChannelEndToEndTest, ManyLaunchAndStopCyclesLeaveNothingInTheHost) {
  const std::string directory = sandbox.makeRuntimeDirectory("core", "");
  const std::string host = "/proc/" + std::to_string(sandbox.hostPid());
  // A stop may see a core gone before the host's watcher has reaped it; the
  // child's pidfd and pipes close there a moment later. Counts are taken
  // once the host holds none of a child's.
  const int inheritedPipes = countTargets(host + "/fd", "pipe:");
  const auto settle = [&] {
    for (int attempt = 0; attempt < 2000; ++attempt) {
      if (countTargets(host + "/fd", "anon_inode:[pidfd]") == 0 &&
          countTargets(host + "/fd", "pipe:") == inheritedPipes) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  // One cycle first, so that threads and descriptors made once are counted.
  launch(directory);
  callOk("terminateOwnedCore", arguments({{"directory", directory}}));
  ASSERT_TRUE(settle()) << describeDescriptors(host + "/fd");
  const int descriptors = countEntries(host + "/fd");
  const int threads = countEntries(host + "/task");
  for (int cycle = 0; cycle < 300; ++cycle) {
    const std::string record = field(launch(directory), "pidRecordContents")->as<std::string>();
    const auto stopped =
        callOk(cycle % 2 ? "terminateOwnedCore" : "terminateOwnedCoreRecord",
               cycle % 2 ? arguments({{"directory", directory}})
                         : arguments({{"directory", directory}, {"expectedContents", record}}));
    ASSERT_EQ(stopped.result, EncodableValue(true)) << "cycle " << cycle;
  }
  EXPECT_TRUE(settle()) << describeDescriptors(host + "/fd");
  EXPECT_EQ(countEntries(host + "/fd"), descriptors) << describeDescriptors(host + "/fd");
  EXPECT_EQ(countEntries(host + "/task"), threads);
  EXPECT_EQ(testing::zombieChildCount(sandbox.hostPid()), 0);
}

}  // namespace
}  // namespace talven::app
