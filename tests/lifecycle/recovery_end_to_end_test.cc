// A host that ends without a quit: killed at each step of one, or a new
// session started while it lives. Real hosts, a stand-in core and the
// stand-in network settings tool, paused at a step by its hang fault.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lifecycle/instance_lease.h"
#include "lifecycle/proxy_recovery.h"
#include "platform/file_system.h"
#include "tests/support/child_process.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/proxy_settings_fixture.h"
#include "tests/support/test_support.h"

namespace talven::lifecycle {
namespace {

using nlohmann::json;
using testing::kOwnedProxyHost;
using testing::kOwnedProxyPort;

json proxy(bool enabled, const std::string& server, int port) {
  return {{"enabled", enabled}, {"server", server}, {"port", port}};
}

class RecoveryEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cores and tools that outlive their host become our children, so we can reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    talven = sandbox.dataHome() + "/TALVEN";
    sandbox.setEnvironment("TALVEN_NETWORKSETUP_JOURNAL", journal());
  }
  void TearDown() override {
    for (const pid_t pid : leftovers) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  std::string journal() const { return sandbox.root() + "/journal.jsonl"; }
  std::string snapshotPath() const { return talven + "/system_proxy.json"; }

  // Wi-Fi points all three kinds at our listener; Ethernet is the user's own.
  void writeNetworkState(const json& faults = json::array()) {
    const json ours = proxy(true, kOwnedProxyHost, kOwnedProxyPort);
    const json theirs = proxy(true, "10.0.0.9", 3128);
    const json services = json::array(
        {{{"name", "Wi-Fi"}, {"serviceID", "Wi-Fi-ID"}, {"web", ours}, {"secureWeb", ours}, {"socks", ours}},
         {{"name", "Ethernet"}, {"serviceID", "Ethernet-ID"}, {"web", theirs}, {"secureWeb", theirs}, {"socks", theirs}}});
    testing::writeFile(sandbox.networkSetupState(), json{{"services", services}, {"faults", faults}}.dump());
  }
  // The faults go; the services stay as the killed host left them.
  void clearFaults() {
    json state = json::parse(testing::readFile(sandbox.networkSetupState()));
    state["faults"] = json::array();
    testing::writeFile(sandbox.networkSetupState(), state.dump());
  }
  json networkServices() {
    return json::parse(testing::readFile(sandbox.networkSetupState())).at("services");
  }
  // A legacy snapshot: Wi-Fi as it was before us, and a service that has
  // gone since, whose failure the restore must confirm with a listing after
  // every write.
  void writeSnapshot(const std::string& path = "") {
    const json saved = {
        {"_ownedProxyHost", kOwnedProxyHost},
        {"_ownedProxyPort", kOwnedProxyPort},
        {"Wi-Fi",
         {{"web", proxy(false, "", 0)}, {"secureWeb", proxy(true, "proxy.example", 8080)}, {"socks", proxy(false, "", 0)}}},
        {"Old VPN", {{"web", proxy(false, "", 0)}, {"secureWeb", proxy(false, "", 0)}, {"socks", proxy(false, "", 0)}}},
    };
    const std::string at = path.empty() ? snapshotPath() : path;
    std::filesystem::create_directories(std::filesystem::path(at).parent_path());
    testing::writeFile(at, saved.dump(), 0600);
  }
  // What a whole restore leaves: Wi-Fi as the snapshot saved it, Ethernet untouched.
  json restoredServices() {
    json services = networkServices();
    for (auto& service : services) {
      if (service.at("name") == "Wi-Fi") {
        service["web"]["enabled"] = false;
        service["secureWeb"] = proxy(true, "proxy.example", 8080);
        service["socks"]["enabled"] = false;
      }
    }
    return services;
  }
  pid_t launchCore() {
    const pid_t pid = sandbox.launchCore("TALVEN");
    if (pid > 0) leftovers.push_back(pid);
    return pid;
  }
  // The journal's runs of `verb`, with their process ids.
  std::vector<pid_t> runsOf(const std::string& verb) {
    std::vector<pid_t> pids;
    std::istringstream lines(platform::pathEntryExists(journal()) ? testing::readFile(journal()) : "");
    for (std::string line; std::getline(lines, line);) {
      const json entry = json::parse(line, nullptr, false);
      if (entry.contains("arguments") && entry["arguments"].at(0) == verb) pids.push_back(entry.at("pid").get<pid_t>());
    }
    return pids;
  }
  bool logShows(const std::string& text) {
    return testing::waitUntil([&] { return sandbox.hostLog().find(text) != std::string::npos; });
  }
  // `talven-host --recover`, as the login's autostart entry runs it. A
  // display it could not open would be complained about if it tried one.
  testing::CommandResult runRecovery() {
    auto environment = sandbox.environment();
    environment["DISPLAY"] = ":64999";
    return testing::runCommand({testing::builtProgram("talven-host"), "--recover"}, &environment, std::chrono::seconds(60));
  }
  void killHost() {
    ::kill(sandbox.hostPid(), SIGKILL);
    ASSERT_TRUE(sandbox.waitForHostExit(std::chrono::seconds(10)));
  }

  testing::HostSandbox sandbox;
  std::string talven;
  std::vector<pid_t> leftovers;
};

// A host killed with SIGKILL anywhere in a quit leaves the snapshot; the next
// start puts back what is still ours, exactly as a quit would, retires the
// snapshot and leaves the core of the killed host to its record.
TEST_F(RecoveryEndToEndTest, HostKilledAtEachStepOfAQuitIsRecoveredByTheNextStart) {
  const struct {
    const char* step;
    const char* pausedVerb;  // the tool's verb the quit is held in; none: held by a transaction
    const char* service;
  } steps[] = {
      {"before the snapshot is read", nullptr, nullptr},
      {"between two writes", "-setsecurewebproxystate", "Wi-Fi"},
      {"after the last write, before retirement", "-listallnetworkservices", nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    std::filesystem::remove_all(talven);
    std::filesystem::remove(journal());
    json fault = json::array();
    if (step.pausedVerb) {
      fault.push_back({{"verb", step.pausedVerb}, {"action", "hang"}});
      if (step.service) fault[0]["service"] = step.service;
    }
    writeNetworkState(fault);
    ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
    const pid_t core = launchCore();
    const std::string record = testing::readFile(talven + "/VeyraCore.pid");
    writeSnapshot();
    const json expected = restoredServices();

    if (step.pausedVerb) {
      ::kill(sandbox.hostPid(), SIGTERM);
      ASSERT_TRUE(testing::waitUntil([&] { return !runsOf(step.pausedVerb).empty(); })) << sandbox.hostLog();
      for (const pid_t tool : runsOf(step.pausedVerb)) leftovers.push_back(tool);
    } else {
      // Over the sandbox's own connection, which stays open: the token stays.
      const auto begun = sandbox.call("beginProxyLifecycleTransaction");
      ASSERT_TRUE(begun && *begun && !(*begun)->isError);
      ::kill(sandbox.hostPid(), SIGTERM);
      // The quit is held by the transaction: a new one is refused.
      ASSERT_TRUE(testing::waitUntil([&] { return sandbox.talvenctl({"begin"}).exitStatus == 1; }));
      EXPECT_TRUE(runsOf("-getwebproxy").empty()) << "nothing was read yet";
    }
    killHost();
    ASSERT_TRUE(platform::pathEntryExists(snapshotPath()));

    clearFaults();
    ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
    EXPECT_TRUE(logShows(kProxyStateLeftBehindRestoredLine)) << sandbox.hostLog();
    EXPECT_NE(sandbox.hostLog().find(kProxyStateLeftBehindLine), std::string::npos);
    EXPECT_EQ(networkServices(), expected);
    EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
    EXPECT_TRUE(testing::processIsAlive(core)) << "recovery never touches a core";
    EXPECT_EQ(testing::readFile(talven + "/VeyraCore.pid"), record);
    // The new host's quit stops the core through its record.
    EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
    EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(10)));
  }
}

// A setting that cannot be written keeps the snapshot; the host starts and
// serves all the same, and its quit tries again.
TEST_F(RecoveryEndToEndTest, FailedRecoveryKeepsTheSnapshotAndTheQuitTriesAgain) {
  writeNetworkState(json::array({{{"verb", "-setsocksfirewallproxystate"}, {"action", "fail"}}}));
  writeSnapshot();
  const std::string saved = testing::readFile(snapshotPath());
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  EXPECT_TRUE(logShows(kProxyStateLeftBehindKeptLine)) << sandbox.hostLog();
  EXPECT_EQ(testing::readFile(snapshotPath()), saved);
  const pid_t core = launchCore();
  EXPECT_TRUE(testing::processIsAlive(core)) << "the host serves";

  clearFaults();
  const json expected = restoredServices();
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
  EXPECT_EQ(networkServices(), expected);
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(10)));
}

// The recovery is the queue's first work: no call of the interface is
// answered before it is done, so none can race it.
TEST_F(RecoveryEndToEndTest, CallsOfTheInterfaceWaitForTheRecovery) {
  writeNetworkState(json::array({{{"verb", "-getsocksfirewallproxy"}, {"action", "hang"}, {"seconds", 1}}}));
  writeSnapshot();
  // startHost returns once a queued call has been answered.
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  EXPECT_NE(sandbox.hostLog().find(kProxyStateLeftBehindRestoredLine), std::string::npos) << sandbox.hostLog();
}

// A reboot or a crash with the proxy ours: the login's `--recover` puts it
// back with the quit's rules, retires the snapshot and leaves the killed
// host's core to its record; it opens no channel, shows nothing, and a
// second run finds nothing left.
TEST_F(RecoveryEndToEndTest, RecoverCommandAfterAKilledHostPutsTheProxyBack) {
  writeNetworkState();
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  const std::string record = testing::readFile(talven + "/VeyraCore.pid");
  writeSnapshot();
  const json expected = restoredServices();
  killHost();
  struct stat socketBefore {};
  ASSERT_EQ(::lstat(sandbox.socketPath().c_str(), &socketBefore), 0) << "the killed host's socket stays";

  const auto recovered = runRecovery();
  EXPECT_EQ(recovered.exitStatus, 0) << recovered.standardError;
  EXPECT_EQ(recovered.standardOutput, "");
  EXPECT_NE(recovered.standardError.find(kProxyStateLeftBehindRestoredLine), std::string::npos)
      << recovered.standardError;
  EXPECT_EQ(networkServices(), expected);
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
  EXPECT_TRUE(testing::processIsAlive(core)) << "recovery never touches a core";
  EXPECT_EQ(testing::readFile(talven + "/VeyraCore.pid"), record);
  struct stat socketAfter {};
  ASSERT_EQ(::lstat(sandbox.socketPath().c_str(), &socketAfter), 0);
  EXPECT_EQ(socketAfter.st_ino, socketBefore.st_ino) << "no channel socket of its own";

  std::filesystem::remove(journal());
  const auto again = runRecovery();
  EXPECT_EQ(again.exitStatus, 0) << again.standardError;
  EXPECT_EQ(again.standardError, "") << "nothing left, nothing said";
  EXPECT_FALSE(platform::pathEntryExists(journal())) << "no tool run without a snapshot";
}

// The restore's own reason for keeping a snapshot stands between the line
// that found it and the line that keeps it.
TEST_F(RecoveryEndToEndTest, RecoverCommandSaysWhyTheRestoreKeptTheSnapshotInItsPlace) {
  writeNetworkState();
  std::filesystem::create_directories(talven);
  testing::writeFile(snapshotPath(), json{{"_ownedProxyPort", kOwnedProxyPort}}.dump(), 0600);
  const auto kept = runRecovery();
  EXPECT_EQ(kept.exitStatus, 1) << kept.standardError;
  const std::string& said = kept.standardError;
  const auto found = said.find(kProxyStateLeftBehindLine);
  const auto reason = said.find("[AppDelegate] Proxy restore state has no ownership proof; preserving it");
  const auto keeping = said.find(kProxyStateLeftBehindKeptLine);
  EXPECT_NE(keeping, std::string::npos) << said;
  EXPECT_LT(found, reason) << said;
  EXPECT_LT(reason, keeping) << said;
  EXPECT_TRUE(platform::pathEntryExists(snapshotPath()));
}

// A snapshot the recovery cannot restore stays for the next try, and the
// exit status and standard error say so.
TEST_F(RecoveryEndToEndTest, RecoverCommandKeepsWhatItCannotRestoreAndSaysWhy) {
  writeNetworkState(json::array({{{"verb", "-setsocksfirewallproxystate"}, {"action", "fail"}}}));
  writeSnapshot();
  const std::string saved = testing::readFile(snapshotPath());
  const auto kept = runRecovery();
  EXPECT_EQ(kept.exitStatus, 1) << kept.standardError;
  EXPECT_NE(kept.standardError.find(kProxyStateLeftBehindKeptLine), std::string::npos) << kept.standardError;
  EXPECT_EQ(testing::readFile(snapshotPath()), saved);

  clearFaults();
  const json expected = restoredServices();
  const auto retried = runRecovery();
  EXPECT_EQ(retried.exitStatus, 0) << retried.standardError;
  EXPECT_EQ(networkServices(), expected);
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
}

// Beside a living primary the snapshot is that primary's own: the recovery
// reads nothing, runs no tool, and leaves the primary serving.
TEST_F(RecoveryEndToEndTest, RecoverCommandBesideALivingPrimaryTouchesNothing) {
  writeNetworkState();
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  writeSnapshot();
  const std::string saved = testing::readFile(snapshotPath());
  const json services = networkServices();
  std::filesystem::remove(journal());

  const auto beside = runRecovery();
  EXPECT_EQ(beside.exitStatus, 0) << beside.standardError;
  EXPECT_EQ(beside.standardError, "");
  EXPECT_FALSE(platform::pathEntryExists(journal())) << "the recovery ran the network settings tool";
  EXPECT_EQ(testing::readFile(snapshotPath()), saved);
  EXPECT_EQ(networkServices(), services);
  EXPECT_TRUE(sandbox.hostIsRunning());
  const auto listed = sandbox.call("listNetworkServiceIdentities");
  EXPECT_TRUE(listed && *listed && !(*listed)->isError) << "the primary still serves";
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
}

// A start of TALVEN while the recovery holds the lease (both run at a
// login) is secondary and ends; the recovery's process then becomes that
// start, with its launcher's token, instead of leaving the user without
// TALVEN.
TEST_F(RecoveryEndToEndTest, AStartDuringTheRecoveryIsMadeOnceTheRecoveryIsDone) {
  writeNetworkState(json::array({{{"verb", "-getwebproxy"}, {"action", "hang"}}}));
  writeSnapshot();
  const json expected = restoredServices();
  const std::string log = sandbox.root() + "/recovery.log";
  const int logFile = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(logFile, 0);
  std::vector<std::string> environment;
  for (const auto& [name, value] : sandbox.environment()) environment.push_back(name + "=" + value);
  testing::ChildProcess recovery({.executable = testing::builtProgram("talven-host"),
                                  .arguments = {"--recover"},
                                  .environment = environment,
                                  .standardOutput = logFile,
                                  .standardError = logFile});
  ::close(logFile);
  // Held inside the restore: its tool hangs, and the process is stopped so
  // that the command runner's time limit cannot end the restore meanwhile.
  ASSERT_TRUE(testing::waitUntil([&] { return !runsOf("-getwebproxy").empty(); })) << testing::readFile(log);
  recovery.signal(SIGSTOP);
  for (const pid_t tool : runsOf("-getwebproxy")) leftovers.push_back(tool);

  auto starting = sandbox.environment();
  starting["DESKTOP_STARTUP_ID"] = "launcher-token_TIME42";
  const auto second = testing::runCommand({testing::builtProgram("talven-host")}, &starting, std::chrono::seconds(60));
  EXPECT_EQ(second.exitStatus, 0) << second.standardError;
  EXPECT_FALSE(platform::pathEntryExists(sandbox.socketPath())) << "the second start made a channel";

  clearFaults();
  for (const pid_t tool : runsOf("-getwebproxy")) ::kill(tool, SIGKILL);
  recovery.signal(SIGCONT);
  // The restore failed with its tool; the process that ran it is now TALVEN,
  // whose own recovery at start puts the proxy back.
  ASSERT_TRUE(testing::waitUntil([&] {
    return sandbox.talvenctl({"call", "endProxyLifecycleTransaction", R"({"token":"ready?"})"}).exitStatus == 0;
  })) << testing::readFile(log);
  EXPECT_NE(testing::readFile(log).find(kStartDuringRecoveryLine), std::string::npos) << testing::readFile(log);
  EXPECT_EQ(testing::readFile("/proc/" + std::to_string(recovery.pid()) + "/cmdline"),
            testing::builtProgram("talven-host") + std::string(1, '\0'));
  EXPECT_NE(testing::readFile("/proc/" + std::to_string(recovery.pid()) + "/environ")
                .find(std::string("DESKTOP_STARTUP_ID=launcher-token_TIME42") + '\0'),
            std::string::npos);
  EXPECT_TRUE(testing::waitUntil([&] { return !platform::pathEntryExists(snapshotPath()); })) << testing::readFile(log);
  EXPECT_EQ(networkServices(), expected);

  recovery.signal(SIGTERM);
  const auto status = recovery.waitForExit(std::chrono::seconds(30));
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testing::readFile(log);
}

// A lease that cannot be taken says nothing about a primary: the snapshot
// stays untouched, and the status and standard error say why.
TEST_F(RecoveryEndToEndTest, RecoverCommandWithoutAUsableLockEndsWithTheReason) {
  writeNetworkState();
  writeSnapshot();
  const std::string saved = testing::readFile(snapshotPath());
  std::filesystem::create_directories(sandbox.stateHome());
  ASSERT_EQ(::mkdir(sandbox.stateDirectory().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sandbox.stateDirectory().c_str(), 0777), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(sandbox.stateDirectory().c_str(), 65534, 65534), 0);
  }
  const auto refused = runRecovery();
  EXPECT_EQ(refused.exitStatus, 1) << refused.standardError;
  EXPECT_NE(refused.standardError.find(kInstanceLockUnavailableLine), std::string::npos) << refused.standardError;
  EXPECT_EQ(testing::readFile(snapshotPath()), saved);
  EXPECT_FALSE(platform::pathEntryExists(journal()));
}

// The start looks only where a snapshot is written, so a full data folder
// costs it nothing; one saved anywhere else is still found by the quit's
// deep search and restored there.
TEST_F(RecoveryEndToEndTest, ASnapshotAwayFromItsPlacesIsLeftToTheQuit) {
  writeNetworkState();
  const std::string elsewhere = sandbox.dataHome() + "/Other App/TALVEN/system_proxy.json";
  writeSnapshot(elsewhere);
  const json expected = restoredServices();

  const auto recovered = runRecovery();
  EXPECT_EQ(recovered.exitStatus, 0) << recovered.standardError;
  EXPECT_EQ(recovered.standardError, "");
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  EXPECT_EQ(sandbox.hostLog().find(kProxyStateLeftBehindLine), std::string::npos) << sandbox.hostLog();
  EXPECT_TRUE(runsOf("-getwebproxy").empty()) << "the start read a snapshot";
  EXPECT_TRUE(platform::pathEntryExists(elsewhere));

  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
  EXPECT_EQ(networkServices(), expected);
  EXPECT_FALSE(platform::pathEntryExists(elsewhere));
}

// A new login empties the runtime directory while the first host lives (its
// channel socket goes with it); a start in the new session is secondary, and
// so is every later one, because the lock is not in that directory.
TEST_F(RecoveryEndToEndTest, StartAfterTheRuntimeDirectoryWasEmptiedIsSecondary) {
  writeNetworkState();
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t first = sandbox.hostPid();
  std::filesystem::remove_all(sandbox.runtimeDirectory());
  ASSERT_EQ(::mkdir(sandbox.runtimeDirectory().c_str(), 0700), 0);
  writeSnapshot();
  std::filesystem::remove(journal());

  auto environment = sandbox.environment();
  for (int start = 0; start < 2; ++start) {
    const auto second = testing::runCommand({testing::builtProgram("talven-host")}, &environment, std::chrono::seconds(30));
    EXPECT_EQ(second.exitStatus, 0) << second.standardError;
    EXPECT_EQ(second.standardError.find(kProxyStateLeftBehindLine), std::string::npos) << second.standardError;
  }
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.runtimeDirectory())) << "no second channel socket";
  EXPECT_TRUE(runsOf("-getwebproxy").empty()) << "a secondary never reads the snapshot";
  EXPECT_TRUE(platform::pathEntryExists(snapshotPath()));
  EXPECT_TRUE(sandbox.hostIsRunning());
  EXPECT_EQ(sandbox.hostPid(), first);
}

// With XDG_RUNTIME_DIR unset, a stranger who made "talven-<uid>" in the
// shared temporary directory first changes nothing: the host lives in its
// own state directory, where the stranger could not go first.
TEST_F(RecoveryEndToEndTest, AStrangersDirectoryInTheSharedTmpChangesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make a directory that another user owns";
  writeNetworkState();
  sandbox.setEnvironment("XDG_RUNTIME_DIR", "");
  const std::string shared = sandbox.root() + "/shared-tmp";
  ASSERT_EQ(::mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  sandbox.setEnvironment("TMPDIR", shared);
  const std::string squatted = shared + "/talven-" + std::to_string(::geteuid());
  ASSERT_EQ(::mkdir(squatted.c_str(), 0777), 0);
  ASSERT_EQ(::chown(squatted.c_str(), 65534, 65534), 0);
  sandbox.setTemporaryDirectory(sandbox.stateDirectory());
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  EXPECT_TRUE(platform::pathEntryExists(sandbox.lockPath()));
  EXPECT_TRUE(std::filesystem::is_empty(squatted));
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
}

// A state directory the host cannot use (another user's, as root can make
// it; or one open to everyone) ends the start with a reason and a non-zero
// status, never quietly.
TEST_F(RecoveryEndToEndTest, AnUnusableStateDirectoryEndsTheStartWithAReason) {
  writeNetworkState();
  sandbox.setEnvironment("XDG_RUNTIME_DIR", "");
  std::filesystem::create_directories(sandbox.stateHome());
  ASSERT_EQ(::mkdir(sandbox.stateDirectory().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(sandbox.stateDirectory().c_str(), 0777), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(sandbox.stateDirectory().c_str(), 65534, 65534), 0);
  }
  auto environment = sandbox.environment();
  const auto refused = testing::runCommand({testing::builtProgram("talven-host")}, &environment, std::chrono::seconds(30));
  EXPECT_NE(refused.exitStatus, 0) << refused.standardError;
  EXPECT_NE(refused.standardError.find(std::string(kInstanceLockUnavailableLine) + sandbox.stateDirectory() +
                                       " is not a directory of this user closed to everyone else"),
            std::string::npos)
      << refused.standardError;
  EXPECT_TRUE(std::filesystem::is_empty(sandbox.stateDirectory()));
}

}  // namespace
}  // namespace talven::lifecycle
