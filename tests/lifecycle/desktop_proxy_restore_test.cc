// Quitting a host built with the GNOME network settings tool: the desktop's
// system proxy in GSettings (the keyfile backend in the sandbox) is put back
// as the snapshot says where it still points at our listener, the core is
// stopped after it, and a tool that cannot read the settings refuses the quit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <nlohmann/json.hpp>

#include "lifecycle/termination_sequence.h"
#include "platform/file_system.h"
#include "tests/support/gnome_settings.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/test_support.h"

namespace talven::lifecycle {
namespace {

using nlohmann::json;

constexpr char kSchema[] = "org.gnome.system.proxy";
constexpr char kOwnedHost[] = "127.0.0.1";
constexpr int kOwnedPort = 7890;

json proxy(bool enabled, const std::string& server, int port) {
  return {{"enabled", enabled}, {"server", server}, {"port", port}};
}

class GnomeProxyRestoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cores that outlive their host become our children, so we can reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sandbox.setHostProgram("talven-host-gnome");
    auto environment = sandbox.environment();
    testing::addGnomeSettingsEnvironment(environment, sandbox.root());
    for (const auto& [name, value] : environment) sandbox.setEnvironment(name, value);
    talven = sandbox.dataHome() + "/TALVEN";
  }
  void TearDown() override {
    for (const pid_t core : cores) {
      ::kill(core, SIGKILL);
      ::waitpid(core, nullptr, 0);
    }
  }

  std::string get(const std::string& child, const std::string& key) {
    return testing::gsettingsGet(sandbox.environment(), child.empty() ? kSchema : kSchema + ("." + child), key);
  }
  void set(const std::string& child, const std::string& key, const std::string& value) {
    testing::gsettingsSet(sandbox.environment(), child.empty() ? kSchema : kSchema + ("." + child), key, value);
  }
  void pointAt(const std::string& child, const std::string& host, int port) {
    set(child, "host", "'" + host + "'");
    set(child, "port", std::to_string(port));
  }
  // What the interface does while it runs: every kind at our listener.
  void pointEveryKindAtOurListener() {
    set("", "mode", "'manual'");
    for (const char* child : {"http", "https", "socks"}) pointAt(child, kOwnedHost, kOwnedPort);
  }

  pid_t launchCore() {
    sandbox.makeRuntimeDirectory("TALVEN", "");
    const auto launched = sandbox.talvenctl({"launch", talven});
    EXPECT_EQ(launched.exitStatus, 0) << launched.standardOutput << launched.standardError;
    const pid_t pid = json::parse(launched.standardOutput).at("pid").get<pid_t>();
    cores.push_back(pid);
    return pid;
  }
  // The snapshot the interface saved for the desktop's service, under the
  // identifier the host lists for it.
  void writeSnapshot(const json& savedKinds) {
    const auto services = sandbox.talvenctl({"services"});
    ASSERT_EQ(services.exitStatus, 0) << services.standardOutput << services.standardError;
    const json identities = json::parse(services.standardOutput);
    ASSERT_EQ(identities.size(), 1u) << identities;
    const json snapshot = {
        {"_ownedProxyHost", kOwnedHost},
        {"_ownedProxyPort", kOwnedPort},
        {"_networkServiceIDs", {{testing::kDesktopProxyService, identities.at(testing::kDesktopProxyService)}}},
        {testing::kDesktopProxyService, savedKinds},
    };
    testing::writeFile(snapshotPath(), snapshot.dump(), 0600);
  }
  std::string snapshotPath() const { return talven + "/system_proxy.json"; }

  testing::HostSandbox sandbox;
  std::string talven;
  std::vector<pid_t> cores;
};

TEST_F(GnomeProxyRestoreTest, QuitPutsTheDesktopProxyBackThenStopsTheCore) {
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  pointEveryKindAtOurListener();
  writeSnapshot({{"web", proxy(false, "", 0)},
                 {"secureWeb", proxy(true, "proxy.example", 8080)},
                 {"socks", proxy(false, "", 0)}});

  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, 20), 0) << sandbox.hostLog();
  EXPECT_EQ(get("", "mode"), "'manual'");
  EXPECT_EQ(get("http", "host"), "''");
  EXPECT_EQ(get("https", "host"), "'proxy.example'");
  EXPECT_EQ(get("https", "port"), "8080");
  EXPECT_EQ(get("socks", "host"), "''");
  EXPECT_TRUE(testing::waitUntilProcessGone(core, 5));
  EXPECT_FALSE(platform::pathEntryExists(talven + "/VeyraCore.pid"));
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
}

TEST_F(GnomeProxyRestoreTest, QuitTurnsTheProxyOffWhenNothingWasSaved) {
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  pointEveryKindAtOurListener();
  writeSnapshot({{"web", proxy(false, "", 0)}, {"secureWeb", proxy(false, "", 0)}, {"socks", proxy(false, "", 0)}});

  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, 20), 0) << sandbox.hostLog();
  EXPECT_EQ(get("", "mode"), "'none'");
  for (const char* child : {"http", "https", "socks"}) EXPECT_EQ(get(child, "host"), "''") << child;
  EXPECT_TRUE(testing::waitUntilProcessGone(core, 5));
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
}

TEST_F(GnomeProxyRestoreTest, SettingsTheUserChangedAwayFromOurListenerAreNotTouched) {
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  pointEveryKindAtOurListener();
  writeSnapshot({{"web", proxy(true, "saved.example", 3128)},
                 {"secureWeb", proxy(true, "saved.example", 3129)},
                 {"socks", proxy(false, "", 0)}});
  pointAt("https", "10.0.0.9", 3128);   // the user's own proxy now
  pointAt("http", kOwnedHost, 7891);    // our host, another port: not ours

  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, 20), 0) << sandbox.hostLog();
  EXPECT_EQ(get("https", "host"), "'10.0.0.9'");
  EXPECT_EQ(get("https", "port"), "3128");
  EXPECT_EQ(get("http", "host"), "'127.0.0.1'");
  EXPECT_EQ(get("http", "port"), "7891");
  EXPECT_EQ(get("socks", "host"), "''") << "still ours, so put back";
  EXPECT_EQ(get("", "mode"), "'manual'");
  EXPECT_TRUE(testing::waitUntilProcessGone(core, 5));
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
}

TEST_F(GnomeProxyRestoreTest, AutomaticConfigurationTheUserChoseIsLeftAlone) {
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  pointEveryKindAtOurListener();
  writeSnapshot({{"web", proxy(false, "", 0)}, {"secureWeb", proxy(false, "", 0)}, {"socks", proxy(false, "", 0)}});
  set("", "mode", "'auto'");
  set("", "autoconfig-url", "'http://wpad.example/proxy.pac'");
  const std::string before = testing::readFile(testing::gnomeSettingsKeyfile(sandbox.root()));

  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, 20), 0) << sandbox.hostLog();
  EXPECT_EQ(testing::readFile(testing::gnomeSettingsKeyfile(sandbox.root())), before) << "nothing written";
  EXPECT_EQ(get("", "mode"), "'auto'");
  EXPECT_TRUE(testing::waitUntilProcessGone(core, 5));
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
}

// GSettings that keep nothing: the tool fails its queries rather than report
// defaults, so the host keeps the snapshot and the core and refuses the quit.
TEST_F(GnomeProxyRestoreTest, SettingsTheToolCannotTrustRefuseTheQuit) {
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  pointEveryKindAtOurListener();
  writeSnapshot({{"web", proxy(false, "", 0)}, {"secureWeb", proxy(false, "", 0)}, {"socks", proxy(false, "", 0)}});
  const std::string before = testing::readFile(testing::gnomeSettingsKeyfile(sandbox.root()));
  ::kill(sandbox.hostPid(), SIGKILL);
  ASSERT_TRUE(sandbox.waitForHostExit(10));
  sandbox.setEnvironment("GSETTINGS_BACKEND", "memory");
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();

  EXPECT_TRUE(sandbox.quitIsRefusedWith(SIGTERM, kProxyRestoreFailureMessage)) << sandbox.hostLog();
  EXPECT_NE(sandbox.hostLog().find("[AppDelegate] Current stable network-service identities are unavailable"),
            std::string::npos);
  EXPECT_TRUE(testing::processIsAlive(core));
  EXPECT_TRUE(platform::pathEntryExists(snapshotPath()));
  EXPECT_EQ(testing::readFile(testing::gnomeSettingsKeyfile(sandbox.root())), before);
}

}  // namespace
}  // namespace talven::lifecycle
