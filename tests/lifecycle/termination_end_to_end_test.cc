// Quitting a real host: the system proxy is put back before the core is
// stopped, and a quit that cannot do both safely is refused with an alert.
// Each test runs a real talven-host, a stand-in core launched through the
// channel and the stand-in network settings tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/core_launcher.h"
#include "core/core_terminator.h"
#include "core/owned_core_processes.h"
#include "lifecycle/failure_alerts.h"
#include "lifecycle/instance_lease.h"
#include "lifecycle/termination_sequence.h"
#include "lifecycle/tun_session_request.h"
#include "platform/build_settings.h"
#include "platform/directories.h"
#include "platform/file_system.h"
#include "proxy/proxy_restore.h"
#include "proxy/proxy_state_file.h"
#include "tests/support/child_process.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/test_support.h"

namespace talven::lifecycle {
namespace {

using nlohmann::json;

constexpr const char kOwnedHost[] = "127.0.0.1";
constexpr int kOwnedPort = 7890;

json proxy(bool enabled, const std::string& server, int port) {
  return {{"enabled", enabled}, {"server", server}, {"port", port}};
}

using testing::processIsAlive;

class TerminationEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cores that outlive their host become our children, so we can reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    talven = sandbox.dataHome() + "/TALVEN";
    sandbox.setEnvironment("TALVEN_NETWORKSETUP_JOURNAL", sandbox.root() + "/journal.jsonl");
    writeNetworkState(json::array({service("Wi-Fi", true), service("Ethernet", false)}));
    ASSERT_TRUE(sandbox.startHost(hostStartOptions())) << sandbox.hostLog();
  }
  virtual testing::HostStartOptions hostStartOptions() const { return {}; }
  void TearDown() override {
    for (const pid_t core : cores) {
      ::kill(core, SIGKILL);
      ::waitpid(core, nullptr, 0);
    }
  }

  // A service whose three proxies point at our listener, or at the user's own.
  static json service(const std::string& name, bool ours) {
    const json kind = ours ? proxy(true, kOwnedHost, kOwnedPort) : proxy(true, "10.0.0.9", 3128);
    return {{"name", name}, {"serviceID", name + "-ID"}, {"web", kind}, {"secureWeb", kind}, {"socks", kind}};
  }
  void writeNetworkState(const json& services, const json& faults = json::array()) {
    testing::writeFile(sandbox.networkSetupState(), json{{"services", services}, {"faults", faults}}.dump());
  }
  json networkService(const std::string& name) {
    const json state = json::parse(testing::readFile(sandbox.networkSetupState()));
    for (const auto& entry : state.at("services")) {
      if (entry.at("name") == name) return entry;
    }
    return {};
  }
  // The settings the interface saved before pointing Wi-Fi at our listener.
  void writeSnapshot() {
    const json saved = {
        {"_ownedProxyHost", kOwnedHost},
        {"_ownedProxyPort", kOwnedPort},
        {"Wi-Fi",
         {{"web", proxy(false, "", 0)}, {"secureWeb", proxy(true, "proxy.example", 8080)}, {"socks", proxy(false, "", 0)}}},
    };
    testing::writeFile(snapshotPath(), saved.dump(), 0600);
  }
  std::string snapshotPath() const { return talven + "/system_proxy.json"; }

  // Launches a stand-in core in the TALVEN directory, where the snapshot is.
  pid_t launchCore(const std::string& configuration = "") {
    sandbox.makeRuntimeDirectory("TALVEN", configuration);
    const auto launched = sandbox.talvenctl({"launch", talven});
    EXPECT_EQ(launched.exitStatus, 0) << launched.standardOutput << launched.standardError;
    const pid_t pid = json::parse(launched.standardOutput).at("pid").get<pid_t>();
    cores.push_back(pid);
    return pid;
  }

  testing::HostSandbox sandbox;
  std::string talven;
  std::vector<pid_t> cores;
};

TEST_F(TerminationEndToEndTest, QuitRestoresTheProxyThenStopsTheCore) {
  const pid_t core = launchCore();
  writeSnapshot();
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  const json wifi = networkService("Wi-Fi");
  EXPECT_EQ(wifi.at("web").at("enabled"), false);
  EXPECT_EQ(wifi.at("secureWeb"), proxy(true, "proxy.example", 8080));
  EXPECT_EQ(wifi.at("socks").at("enabled"), false);
  EXPECT_EQ(networkService("Ethernet").at("web"), proxy(true, "10.0.0.9", 3128)) << "not ours: untouched";
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
  EXPECT_FALSE(platform::pathEntryExists(talven + "/VeyraCore.pid"));
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
}

// The interface may keep its TALVEN folder elsewhere behind a link: the
// snapshot is read through the link, so it must be retired through it too,
// or no quit could ever succeed.
TEST_F(TerminationEndToEndTest, QuitThroughALinkedTalvenDirectoryRestoresRetiresAndStops) {
  const std::string real = sandbox.makeRuntimeDirectory("../linked-talven", "");
  ASSERT_EQ(::symlink(real.c_str(), talven.c_str()), 0);
  const auto launched = sandbox.talvenctl({"launch", real});
  ASSERT_EQ(launched.exitStatus, 0) << launched.standardOutput << launched.standardError;
  const pid_t core = json::parse(launched.standardOutput).at("pid").get<pid_t>();
  cores.push_back(core);
  writeSnapshot();
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_EQ(networkService("Wi-Fi").at("secureWeb"), proxy(true, "proxy.example", 8080));
  EXPECT_FALSE(platform::pathEntryExists(real + "/system_proxy.json"));
  EXPECT_EQ(sandbox.hostLog().find("identity changed before removal"), std::string::npos) << sandbox.hostLog();
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
  EXPECT_FALSE(platform::pathEntryExists(real + "/VeyraCore.pid"));
  EXPECT_TRUE(platform::pathEntryExists(talven)) << "the link itself stays";
}

TEST_F(TerminationEndToEndTest, FailedRestoreRefusesTheQuitAndKeepsTheCore) {
  const pid_t core = launchCore();
  writeSnapshot();
  writeNetworkState(json::array({service("Wi-Fi", true), service("Ethernet", false)}),
                    json::array({{{"verb", "-setsecurewebproxy"}, {"action", "fail"}}}));
  EXPECT_TRUE(sandbox.quitIsRefusedWith(SIGTERM, kProxyRestoreFailureMessage)) << sandbox.hostLog();
  EXPECT_NE(sandbox.hostLog().find(kTerminationFailureTitle), std::string::npos);
  EXPECT_TRUE(processIsAlive(core));
  EXPECT_TRUE(platform::pathEntryExists(snapshotPath()));
  EXPECT_EQ(sandbox.talvenctl({"call", "endProxyLifecycleTransaction", R"({"token":"x"})"}).standardOutput, "false\n")
      << "the host still serves";

  writeNetworkState(json::array({service("Wi-Fi", true), service("Ethernet", false)}));
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
}

// The quit writes the restore's reason before the alert that refuses it.
TEST_F(TerminationEndToEndTest, ARefusedQuitSaysWhyTheRestoreFailedBeforeItsAlert) {
  const pid_t core = launchCore();
  testing::writeFile(snapshotPath(), "{}", 0622);
  EXPECT_TRUE(sandbox.quitIsRefusedWith(SIGTERM, kProxyRestoreFailureMessage)) << sandbox.hostLog();
  const std::string log = sandbox.hostLog();
  EXPECT_LT(log.find("[AppDelegate] Proxy restore state is not a safe readable regular file"),
            log.find(kTerminationFailureTitle))
      << log;
  EXPECT_TRUE(processIsAlive(core));

  std::filesystem::remove(snapshotPath());
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
}

// A record left by an earlier host names a live process that is not our core.
TEST_F(TerminationEndToEndTest, CoreThatCannotBeStoppedSafelyRefusesTheQuit) {
  std::filesystem::create_directories(talven);
  const pid_t stranger = ::fork();
  if (stranger == 0) {
    ::pause();
    ::_exit(0);
  }
  cores.push_back(stranger);
  testing::writeFile(talven + "/VeyraCore.pid", "v2 " + std::to_string(stranger) + " 1 0\n");
  EXPECT_TRUE(sandbox.quitIsRefusedWith(SIGINT, kCoreStopFailureMessage)) << sandbox.hostLog();
  EXPECT_NE(sandbox.hostLog().find("[AppDelegate] VeyraCore identity could not be confirmed; preserving PID file"), std::string::npos);
  EXPECT_TRUE(processIsAlive(stranger)) << "never signalled";
  EXPECT_TRUE(platform::pathEntryExists(talven + "/VeyraCore.pid"));
  EXPECT_EQ(sandbox.talvenctl({"begin"}).exitStatus, 0) << "the lease is idle again";
}

TEST_F(TerminationEndToEndTest, TunSessionRequestLeavesTheCoreRunning) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
  } requests[] = {
      {"file", [](const std::string& path) { testing::writeFile(path, ""); }},
      {"directory", [](const std::string& path) { ::mkdir(path.c_str(), 0700); }},
      {"dangling link", [](const std::string& path) { ::symlink("/nonexistent/request", path.c_str()); }},
  };
  // The request under the bundle directory counts as well.
  if (const auto bundle = platform::bundleIdentifier()) {
    const std::string bundleTalven = sandbox.dataHome() + "/" + *bundle + "/TALVEN";
    std::filesystem::create_directories(bundleTalven);
    testing::writeFile(bundleTalven + "/.tun-session-request", "");
    const pid_t core = launchCore();
    EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
    EXPECT_TRUE(processIsAlive(core)) << "bundle request";
    ::kill(core, SIGKILL);
    EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
    std::filesystem::remove_all(sandbox.dataHome() + "/" + *bundle);
    std::filesystem::remove_all(talven);
    ASSERT_TRUE(sandbox.startHost());
  }
  bool first = true;
  for (const auto& request : requests) {
    if (!first) {
      ASSERT_TRUE(sandbox.startHost()) << request.what;
    }
    first = false;
    const pid_t core = launchCore();
    writeSnapshot();
    const std::string requestPath = talven + "/.tun-session-request";
    request.make(requestPath);
    EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << request.what << sandbox.hostLog();
    EXPECT_TRUE(processIsAlive(core)) << request.what;
    EXPECT_NE(sandbox.hostLog().find("[AppDelegate] Leaving TUN teardown to the privileged DNS recovery runner"),
              std::string::npos)
        << request.what;
    EXPECT_EQ(networkService("Wi-Fi").at("secureWeb"), proxy(true, "proxy.example", 8080)) << request.what;
    // The core and its record are left to the runner; clear them for the next round.
    ::kill(core, SIGKILL);
    EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
    std::filesystem::remove_all(talven);
    writeNetworkState(json::array({service("Wi-Fi", true), service("Ethernet", false)}));
  }
}

// The final cleanup repeats the restore; when that finds a snapshot it
// cannot restore (here a second one, unsafe to read, that the deep search
// reaches once the first is retired), the core it would stop is left alive.
TEST_F(TerminationEndToEndTest, FinalCleanupKeepsTheCoreAliveWhenItsRestoreFails) {
  const pid_t first = launchCore();
  writeSnapshot();
  const std::string other = sandbox.makeRuntimeDirectory("Other App/TALVEN", "");
  const auto launched = sandbox.talvenctl({"launch", other});
  ASSERT_EQ(launched.exitStatus, 0) << launched.standardOutput << launched.standardError;
  const pid_t second = json::parse(launched.standardOutput).at("pid").get<pid_t>();
  cores.push_back(second);
  testing::writeFile(other + "/system_proxy.json", "{}", 0622);

  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_TRUE(testing::waitUntilProcessGone(first, std::chrono::seconds(5))) << "the preflight restored its snapshot and stopped its core";
  EXPECT_NE(sandbox.hostLog().find("[AppDelegate] Keeping VeyraCore alive because proxy restore failed"),
            std::string::npos)
      << sandbox.hostLog();
  // The restore's own reason comes before what the quit makes of it.
  EXPECT_LT(sandbox.hostLog().find("[AppDelegate] Proxy restore state is not a safe readable regular file"),
            sandbox.hostLog().find("[AppDelegate] Keeping VeyraCore alive because proxy restore failed"))
      << sandbox.hostLog();
  EXPECT_TRUE(processIsAlive(second));
  EXPECT_TRUE(platform::pathEntryExists(other + "/VeyraCore.pid"));
  EXPECT_TRUE(platform::pathEntryExists(other + "/system_proxy.json"));
}

// The decision alone: the core is stopped only after a restore that worked
// (or when there was none), never during a TUN session, and each refusal
// carries its own message.
TEST(PerformSafeTerminationPreflight, StopsTheCoreOnlyAfterTheProxyIsBackAndOutsideATunSession) {
  const struct {
    bool hadProxyState, tunRequested, restored, stopped;
    bool restoreRuns, stopRuns, mayTerminate;
    const char* message;  // none when the quit goes ahead
  } cases[] = {
      {false, false, false, true, false, true, true, nullptr},
      {false, false, false, false, false, true, false, kCoreStopFailureMessage},
      {true, false, true, true, true, true, true, nullptr},
      {true, false, true, false, true, true, false, kCoreStopFailureMessage},
      {true, false, false, true, true, false, false, kProxyRestoreFailureMessage},
      {true, true, false, true, true, false, false, kProxyRestoreFailureMessage},
      {true, true, true, false, true, false, true, nullptr},
      {false, true, false, false, false, false, true, nullptr},
  };
  for (const auto& c : cases) {
    bool restoreRan = false, stopRan = false;
    std::vector<std::string> messages;
    const bool mayTerminate = performSafeTerminationPreflight(
        c.hadProxyState, c.tunRequested, [&] { return restoreRan = true, c.restored; },
        [&] { return stopRan = true, c.stopped; }, [&](const std::string& message) { messages.push_back(message); });
    const std::string row = std::to_string(&c - cases);
    EXPECT_EQ(mayTerminate, c.mayTerminate) << row;
    EXPECT_EQ(restoreRan, c.restoreRuns) << row;
    EXPECT_EQ(stopRan, c.stopRuns) << row;
    EXPECT_EQ(messages, c.message ? std::vector<std::string>{c.message} : std::vector<std::string>{}) << row;
  }
}

// With two tracked cores and no snapshot, the core to stop is the one whose
// record sits in the first TALVEN directory that holds one; the final
// cleanup then finds one tracked core left and stops that one too.
TEST_F(TerminationEndToEndTest, WithTwoTrackedCoresTheRecordInTheTalvenDirectoryNamesTheCore) {
  const pid_t inTalven = launchCore();
  const std::string elsewhere = sandbox.makeRuntimeDirectory("../elsewhere", "");
  const auto launched = sandbox.talvenctl({"launch", elsewhere});
  ASSERT_EQ(launched.exitStatus, 0) << launched.standardOutput;
  const pid_t other = json::parse(launched.standardOutput).at("pid").get<pid_t>();
  cores.push_back(other);
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_TRUE(testing::waitUntilProcessGone(inTalven, std::chrono::seconds(5)));
  EXPECT_FALSE(platform::pathEntryExists(talven + "/VeyraCore.pid"));
  EXPECT_TRUE(testing::waitUntilProcessGone(other, std::chrono::seconds(5)));
  EXPECT_FALSE(platform::pathEntryExists(elsewhere + "/VeyraCore.pid"));
}

// The channel takes any runtime directory, so a host may track cores in
// several: a quit leaves none of them running (each stopped with its
// identity proven, its record gone), except during a TUN session, whose
// teardown is the privileged runner's.
TEST_F(TerminationEndToEndTest, QuitStopsEveryTrackedCoreOutsideATunSession) {
  for (const bool tunSession : {false, true}) {
    SCOPED_TRACE(tunSession ? "TUN session requested" : "no TUN session");
    if (tunSession) {
      ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
    }
    const pid_t inTalven = launchCore();
    writeSnapshot();
    std::vector<std::pair<std::string, pid_t>> elsewhere;
    for (const char* name : {"../first elsewhere", "../second elsewhere"}) {
      const std::string directory = sandbox.makeRuntimeDirectory(name, "");
      const auto launched = sandbox.talvenctl({"launch", directory});
      ASSERT_EQ(launched.exitStatus, 0) << launched.standardOutput << launched.standardError;
      elsewhere.emplace_back(directory, json::parse(launched.standardOutput).at("pid").get<pid_t>());
      cores.push_back(elsewhere.back().second);
    }
    if (tunSession) testing::writeFile(talven + "/.tun-session-request", "");

    EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
    EXPECT_EQ(networkService("Wi-Fi").at("secureWeb"), proxy(true, "proxy.example", 8080)) << "restored first";
    EXPECT_EQ(sandbox.hostLog().find(kTrackedCoreNotStoppedLine), std::string::npos) << sandbox.hostLog();
    if (tunSession) {
      EXPECT_TRUE(processIsAlive(inTalven));
      for (const auto& [directory, core] : elsewhere) {
        EXPECT_TRUE(processIsAlive(core)) << directory;
        EXPECT_TRUE(platform::pathEntryExists(directory + "/VeyraCore.pid")) << directory;
      }
    } else {
      EXPECT_TRUE(testing::waitUntilProcessGone(inTalven, std::chrono::seconds(5)));
      EXPECT_FALSE(platform::pathEntryExists(talven + "/VeyraCore.pid"));
      for (const auto& [directory, core] : elsewhere) {
        EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5))) << directory << sandbox.hostLog();
        EXPECT_FALSE(platform::pathEntryExists(directory + "/VeyraCore.pid")) << directory;
      }
    }
    // The next round starts from nothing.
    for (const pid_t core : cores) ::kill(core, SIGKILL);
    for (const pid_t core : cores) EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
    std::filesystem::remove_all(talven);
    for (const auto& entry : elsewhere) std::filesystem::remove_all(entry.first);
    writeNetworkState(json::array({service("Wi-Fi", true), service("Ethernet", false)}));
  }
}

// Which of the tracked cores the final cleanup stops after the quit's own,
// and what it says of one it could not stop.
TEST(StopOtherTrackedCores, StopsEveryOtherTrackedCoreAndNamesEachThatStays) {
  testing::LogCapture log;
  std::vector<std::string> stopped;
  stopOtherTrackedCores({"/a", "/b", "/c", "/d"}, std::string("/b"), [&](const std::string& directory) {
    stopped.push_back(directory);
    return directory != "/c";
  });
  EXPECT_EQ(stopped, (std::vector<std::string>{"/a", "/c", "/d"})) << "not the quit's own again";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{std::string(kTrackedCoreNotStoppedLine) + "/c"}));

  stopped.clear();
  stopOtherTrackedCores({"/a", "/b"}, std::nullopt, [&](const std::string& directory) {
    stopped.push_back(directory);
    return true;
  });
  EXPECT_EQ(stopped, (std::vector<std::string>{"/a", "/b"})) << "with no directory of its own, every one";
}

// The presence test of the TUN session request fails closed: an entry that
// cannot be ruled out (lstat fails with EACCES) counts as a request.
TEST(TunSessionRequest, ARequestWhosePresenceCannotBeRuledOutCounts) {
  testing::TemporaryDirectory root;
  ::chmod(root.path().c_str(), 0755);
  const std::string dataHome = root.file("data");
  ::mkdir(dataHome.c_str(), 0755);
  ::mkdir((dataHome + "/TALVEN").c_str(), 0700);
  const char* previous = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
  ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
  EXPECT_FALSE(hasTunSessionRequest()) << "an empty TALVEN directory holds no request";
  int status = 0;
  if (::geteuid() != 0) {
    ::chmod((dataHome + "/TALVEN").c_str(), 0);
    status = hasTunSessionRequest() ? 0 : 1;
    ::chmod((dataHome + "/TALVEN").c_str(), 0700);
  } else {
    const pid_t child = ::fork();
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      struct stat info {};
      if (::lstat((dataHome + "/TALVEN/.tun-session-request").c_str(), &info) == 0 || errno != EACCES) ::_exit(3);
      ::_exit(hasTunSessionRequest() ? 0 : 1);
    }
    int waited = 0;
    ::waitpid(child, &waited, 0);
    status = WIFEXITED(waited) ? WEXITSTATUS(waited) : 4;
  }
  if (saved) {
    ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  if (status == 2) GTEST_SKIP() << "cannot switch to user 65534 here";
  ASSERT_NE(status, 3) << "the request path was not unreadable";
  EXPECT_EQ(status, 0) << "an unreadable request was passed over";
}

// Without a snapshot the one tracked core is the one to stop, wherever it runs.
TEST_F(TerminationEndToEndTest, QuitStopsTheOneTrackedCoreOutsideApplicationSupport) {
  const std::string elsewhere = sandbox.makeRuntimeDirectory("../elsewhere", "");
  const auto launched = sandbox.talvenctl({"launch", elsewhere});
  ASSERT_EQ(launched.exitStatus, 0) << launched.standardOutput;
  const pid_t core = json::parse(launched.standardOutput).at("pid").get<pid_t>();
  cores.push_back(core);
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
  EXPECT_FALSE(platform::pathEntryExists(elsewhere + "/VeyraCore.pid"));
}

// A core left by a host killed with SIGKILL under "<bundle identifier>/TALVEN"
// is found there by the next host's quit, through its record.
TEST_F(TerminationEndToEndTest, QuitFindsARecordUnderTheBundleDirectory) {
  const auto bundle = platform::bundleIdentifier();
  if (!bundle) GTEST_SKIP() << "the build has no bundle identifier, so there is no bundle directory";
  const std::string bundleTalven = *bundle + "/TALVEN";
  const std::string directory = sandbox.makeRuntimeDirectory(bundleTalven, "");
  const auto launched = sandbox.talvenctl({"launch", directory});
  ASSERT_EQ(launched.exitStatus, 0) << launched.standardOutput;
  const pid_t core = json::parse(launched.standardOutput).at("pid").get<pid_t>();
  cores.push_back(core);
  ::kill(sandbox.hostPid(), SIGKILL);
  ASSERT_TRUE(sandbox.waitForHostExit(std::chrono::seconds(10)));
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
  EXPECT_FALSE(platform::pathEntryExists(directory + "/VeyraCore.pid"));
}

// An open transaction holds the quit until another connection ends it.
TEST_F(TerminationEndToEndTest, OpenTransactionHoldsTheQuitUntilItEnds) {
  const pid_t core = launchCore();
  const auto held = sandbox.beginHeldTransaction();
  ASSERT_TRUE(held->token()) << held->printed();
  const std::string token = *held->token();
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(1)), std::nullopt) << "held";
  const auto refused = sandbox.talvenctl({"begin"});
  EXPECT_EQ(refused.exitStatus, 1);
  EXPECT_EQ(json::parse(refused.standardOutput).at("code"), "application_termination_pending");
  const auto status = sandbox.talvenctl({"stop", talven + "/./"});
  EXPECT_EQ(status.exitStatus, 0) << "other methods are served while the quit is held";
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
  EXPECT_EQ(sandbox.talvenctl({"end", token}).standardOutput, "true\n");
  EXPECT_EQ(sandbox.waitForHostExit(std::chrono::seconds(20)), 0) << sandbox.hostLog();
}

constexpr char kTransactionsOfAClosedConnectionEnded[] =
    "[AppDelegate] Ending proxy lifecycle transactions whose connection has closed";

// A transaction ends with the connection that began it: a client that dies,
// before the quit or while the quit waits for it, holds nothing, and the
// quit goes ahead well inside its 30 s time-out.
TEST_F(TerminationEndToEndTest, ATransactionEndsWithTheConnectionThatBeganIt) {
  const struct {
    const char* what;
    bool diesWhileTheQuitWaits;
  } cases[] = {{"dies before the quit", false}, {"dies while the quit waits", true}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    writeNetworkState(json::array({service("Wi-Fi", true), service("Ethernet", false)}));
    const pid_t core = launchCore();
    writeSnapshot();
    const auto held = sandbox.beginHeldTransaction();
    ASSERT_TRUE(held->token()) << held->printed();
    if (testCase.diesWhileTheQuitWaits) {
      EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(1)), std::nullopt) << "held while its client lives";
      held->kill();
      EXPECT_EQ(sandbox.waitForHostExit(std::chrono::seconds(20)), 0) << sandbox.hostLog();
    } else {
      held->kill();
      EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
    }
    EXPECT_NE(sandbox.hostLog().find(kTransactionsOfAClosedConnectionEnded), std::string::npos) << sandbox.hostLog();
    EXPECT_FALSE(platform::pathEntryExists(snapshotPath())) << "the quit put the proxy back";
    EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5))) << "and stopped the core";
    std::filesystem::remove(sandbox.root() + "/host.log");
    ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  }
  // A plain begin's token ends as its talvenctl exits.
  ASSERT_EQ(sandbox.talvenctl({"begin"}).exitStatus, 0);
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
}

// A held begin keeps the quit held until its standard input ends.
TEST_F(TerminationEndToEndTest, AHeldBeginHoldsTheQuitUntilItsInputEnds) {
  const auto held = sandbox.beginHeldTransaction();
  ASSERT_TRUE(held->token()) << held->printed();
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(2)), std::nullopt) << "held";
  EXPECT_FALSE(held->hasExited());
  EXPECT_EQ(held->release(), 0);
  EXPECT_EQ(sandbox.waitForHostExit(std::chrono::seconds(20)), 0) << sandbox.hostLog();
}

TEST_F(TerminationEndToEndTest, SecondaryInstanceQuitsWithoutTouchingAnything) {
  const pid_t core = launchCore();
  writeSnapshot();
  const std::string record = testing::readFile(talven + "/VeyraCore.pid");
  const std::string snapshot = testing::readFile(snapshotPath());
  std::filesystem::remove(sandbox.root() + "/journal.jsonl");
  auto environment = sandbox.environment();
  const auto secondary = testing::runCommand({testing::builtProgram("talven-host")}, &environment, std::chrono::seconds(10));
  EXPECT_EQ(secondary.exitStatus, 0) << secondary.standardError;
  EXPECT_TRUE(processIsAlive(core));
  EXPECT_EQ(testing::readFile(talven + "/VeyraCore.pid"), record);
  EXPECT_EQ(testing::readFile(snapshotPath()), snapshot);
  EXPECT_FALSE(platform::pathEntryExists(sandbox.root() + "/journal.jsonl")) << "no network command was run";
  EXPECT_TRUE(sandbox.hostIsRunning());
}

// What a process shows in /proc/<pid>/status on the line `field`.
std::string procStatusField(pid_t pid, const std::string& field) {
  const std::string status = testing::readFile("/proc/" + std::to_string(pid) + "/status");
  const auto at = status.find("\n" + field + ":");
  if (at == std::string::npos) return {};
  const auto start = status.find_first_not_of(" \t", at + field.size() + 2);
  return status.substr(start, status.find('\n', start) - start);
}

// True while the process runs its SIGTERM handler, which blocks SIGTERM.
bool isInsideItsSigtermHandler(pid_t pid) {
  const std::string blocked = procStatusField(pid, "SigBlk");
  return !blocked.empty() && (std::stoull(blocked, nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
}

// Whether the process sleeps in poll: a talvenctl polls only for its reply,
// once its one small request is sent (its byte counts say nothing of that:
// a sanitizer's runtime writes before main).
bool isWaitingForItsReply(pid_t pid) {
  const std::string call = testing::readFile("/proc/" + std::to_string(pid) + "/syscall");
  return call.starts_with(std::to_string(SYS_poll) + " ") || call.starts_with(std::to_string(SYS_ppoll) + " ");
}

// Channel calls in flight when the quit arrives are all answered, and a quit
// during a slow stop waits for it instead of deadlocking.
TEST_F(TerminationEndToEndTest, BurstOfCallsDuringAQuitIsAnsweredAndNothingDeadlocks) {
  // Its handler outlasts the stop's grace, so the stop holds the queue
  // until it kills the core, as for one that ignores SIGTERM.
  const pid_t core = launchCore("sigterm_exit_delay: 600\n");
  ASSERT_TRUE(testing::waitUntilSigtermHandled(core));
  std::vector<std::string> environment;
  for (const auto& [name, value] : sandbox.environment()) environment.push_back(name + "=" + value);
  const auto talvenctl = [&](std::vector<std::string> arguments) {
    return std::make_unique<testing::ChildProcess>(testing::ChildOptions{
        .executable = testing::builtProgram("talvenctl"), .arguments = std::move(arguments), .environment = environment});
  };
  std::vector<std::unique_ptr<testing::ChildProcess>> clients;
  clients.push_back(talvenctl({"stop", talven}));
  // The stop is on the queue once the core is inside its SIGTERM handler.
  ASSERT_TRUE(testing::waitUntil([&] { return isInsideItsSigtermHandler(core); }));
  for (int call = 1; call < 24; ++call) {
    clients.push_back(talvenctl({"call", "endProxyLifecycleTransaction", R"({"token":"t"})"}));
  }
  ASSERT_TRUE(testing::waitUntil([&] {
    for (const auto& client : clients) {
      if (!isWaitingForItsReply(client->pid())) return false;
    }
    return true;
  })) << "every call sent";
  // Answered at once on the main thread: by its reply the main loop has
  // read every request that was waiting before it, and queued their work
  // behind the stop.
  EXPECT_EQ(sandbox.talvenctl({"call", "endProxyLifecycleTransaction", "{}"}).exitStatus, 1);
  ::kill(sandbox.hostPid(), SIGTERM);
  for (std::size_t index = 0; index < clients.size(); ++index) {
    const auto status = clients[index]->waitForExit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << "call " << index;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "call " << index << ": " << *status;
  }
  EXPECT_EQ(sandbox.waitForHostExit(std::chrono::seconds(20)), 0) << sandbox.hostLog();
}

// A host whose descriptors are few: neither soft nor hard limit above 128.
class LowDescriptorLimitTermination : public TerminationEndToEndTest {
 protected:
  testing::HostStartOptions hostStartOptions() const override { return {.descriptorHardLimit = 128}; }
  // Launches cores in fresh runtime directories until the host refuses one;
  // that refusal, or none when every launch went ahead.
  std::optional<testing::CommandResult> launchCoresUntilRefused() {
    for (int index = 0; index < 128; ++index) {
      const std::string directory = sandbox.makeRuntimeDirectory("core-" + std::to_string(index), "");
      const auto result = sandbox.talvenctl({"launch", directory});
      if (result.exitStatus != 0) {
        EXPECT_FALSE(platform::pathEntryExists(directory + "/VeyraCore.pid"));
        return result;
      }
      cores.push_back(json::parse(result.standardOutput).at("pid").get<pid_t>());
    }
    return std::nullopt;
  }
  int hostDescriptorCount() const {
    int count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(sandbox.hostPid()) + "/fd")) {
      ++count;
    }
    return count;
  }
};

// Each tracked core holds descriptors; launches stop while the quit still
// has what it needs: the refused one says why and starts nothing, the
// identity listing still answers, and the quit restores the proxy and stops
// the core.
TEST_F(LowDescriptorLimitTermination, LaunchesStopBeforeTheQuitIsStarvedAndTheQuitStillRestores) {
  launchCore();
  writeSnapshot();
  const auto refused = launchCoresUntilRefused();
  const int launched = static_cast<int>(cores.size());
  ASSERT_TRUE(refused) << "every launch went ahead";
  ASSERT_EQ(refused->exitStatus, 1) << refused->standardOutput << refused->standardError;
  const json reply = json::parse(refused->standardOutput);
  EXPECT_EQ(reply.at("code"), "core_launch_failed");
  EXPECT_EQ(reply.at("details"), "VeyraCore was not launched: it would leave too few file descriptors for a safe quit");
  // Not refused at once: the cores took what was free above the reserve.
  EXPECT_GT(launched, 10);
  EXPECT_GE(128 - hostDescriptorCount(), static_cast<int>(core::kDescriptorsKeptForTheQuit));

  const auto services = sandbox.talvenctl({"services"});
  EXPECT_EQ(services.exitStatus, 0) << services.standardOutput << services.standardError;
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
  EXPECT_EQ(networkService("Wi-Fi").at("secureWeb"), proxy(true, "proxy.example", 8080));
  EXPECT_EQ(networkService("Wi-Fi").at("web").at("enabled"), false);
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
  EXPECT_TRUE(testing::waitUntilProcessGone(cores.front(), std::chrono::seconds(5)));
  EXPECT_FALSE(platform::pathEntryExists(talven + "/VeyraCore.pid"));
}

// Cores first, until launches stop, then a crowd of channel connections:
// the connections take nothing of what the quit keeps, so the quit still
// opens the snapshot, runs the tool and stops the core (before, the quit met
// EMFILE and was refused as if the snapshot were unsafe).
TEST_F(LowDescriptorLimitTermination, ConnectionsAfterTheCoresStillLeaveTheQuitItsReserve) {
  launchCore();
  writeSnapshot();
  ASSERT_TRUE(launchCoresUntilRefused()) << "every launch went ahead";
  std::vector<platform::UniqueFd> connections;
  for (int index = 0; index < 100; ++index) {
    connections.push_back(testing::connectBlockingUnixSocket(sandbox.socketPath(), std::chrono::seconds(1)));
    ASSERT_TRUE(connections.back()) << index;
  }
  // Each was accepted (and kept or closed at once).
  const auto services = sandbox.talvenctl({"services"});
  EXPECT_EQ(services.exitStatus, 0) << services.standardOutput << services.standardError;
  EXPECT_GE(128 - hostDescriptorCount(), static_cast<int>(core::kDescriptorsKeptForTheQuit));
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
  EXPECT_EQ(networkService("Wi-Fi").at("secureWeb"), proxy(true, "proxy.example", 8080));
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
  EXPECT_TRUE(testing::waitUntilProcessGone(cores.front(), std::chrono::seconds(5)));
}

// The quit's own work (find and read the snapshot, run the network settings
// tool for every command, stop the core) fits in what a launch must leave
// free, with the snapshot where it usually is and where only the deep search
// through sixteen folders finds it.
TEST(QuitDescriptorReserve, TheQuitsWorkFitsInWhatLaunchesLeaveFree) {
  if (const char* reason = testing::DescriptorsTaken::unavailableReason()) GTEST_SKIP() << reason;
  for (const std::string& folders : {std::string(), std::string("/a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p")}) {
    SCOPED_TRACE(folders.empty() ? "usual place" : "found by the search");
    testing::TemporaryDirectory root;
    const std::string dataHome = root.file("data");
    const std::string state = root.file("networksetup.json");
    const testing::EnvironmentScope environment({{"HOME", root.path()},
                                                 {"XDG_DATA_HOME", dataHome},
                                                 {"TALVEN_NETWORKSETUP_STATE", state},
                                                 {"TALVEN_NETWORKSETUP_JOURNAL", std::nullopt}});
    const json ours = proxy(true, kOwnedHost, kOwnedPort);
    testing::writeFile(state, json{{"services", {{{"name", "Wi-Fi"}, {"serviceID", "Wi-Fi-ID"}, {"web", ours},
                                                  {"secureWeb", ours}, {"socks", ours}}}}}
                                  .dump());
    const std::string talven = dataHome + folders + "/TALVEN";
    testing::installStandInCore(talven);
    testing::writeFile(talven + "/system_proxy.json",
                       json{{"_ownedProxyHost", kOwnedHost},
                            {"_ownedProxyPort", kOwnedPort},
                            {"Wi-Fi", {{"web", proxy(false, "", 0)}, {"secureWeb", proxy(true, "proxy.example", 8080)},
                                       {"socks", proxy(false, "", 0)}}}}
                           .dump(),
                       0600);
    core::OwnedCoreProcesses cores;
    const InstanceLease lease;
    TerminationSequence sequence(lease, cores, [](const std::function<void()>& work) { work(); },
                                 [](const platform::Window&) { return false; });
    const auto launched = launchCore(cores, core::RuntimeDirectory::standardized(talven));
    ASSERT_TRUE(launched) << launched.error().description;
    const pid_t core = launched->pid;
    {
      const testing::DescriptorsTaken taken(core::kDescriptorsKeptForTheQuit);
      ASSERT_TRUE(taken.ready());
      const auto snapshot = proxy::findProxyStateFile();
      EXPECT_EQ(snapshot, talven + "/system_proxy.json");
      EXPECT_TRUE(proxy::restoreSavedProxyState(snapshot));
      EXPECT_TRUE(terminateCore(cores, sequence.runtimeDirectoryForTermination(snapshot)));
    }
    const json wifi = json::parse(testing::readFile(state)).at("services").at(0);
    EXPECT_EQ(wifi.at("secureWeb"), proxy(true, "proxy.example", 8080));
    EXPECT_FALSE(platform::pathEntryExists(talven + "/system_proxy.json"));
    EXPECT_FALSE(processIsAlive(core));
    for (auto& [key, tracked] : cores) core::containLaunchedCoreProcess(*tracked.process);
  }
}

}  // namespace
}  // namespace talven::lifecycle
