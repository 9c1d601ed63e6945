// Quitting a host built with the desktop network settings tool: GNOME's
// system proxy in GSettings (the keyfile backend, or the real dconf service
// on a private session bus) is put back as the snapshot says where it still
// points at our listener, and exactly as the user had it once the last kind
// goes off; the core is stopped after it; a tool that cannot read the
// settings refuses the quit, and a desktop without a store never does.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <functional>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "lifecycle/failure_alerts.h"
#include "platform/file_system.h"
#include "tests/lifecycle/desktop_host_test.h"
#include "tests/support/gnome_settings.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/test_support.h"

namespace talven::lifecycle {
namespace {

using nlohmann::json;

constexpr char kSchema[] = "org.gnome.system.proxy";

class GnomeProxyRestoreTest : public DesktopHostTest<::testing::Test> {
 protected:
  void SetUp() override {
    DesktopHostTest::SetUp();
    auto environment = sandbox.environment();
    testing::addGnomeSettingsEnvironment(environment, sandbox.root());
    setEnvironment(environment);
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

};

TEST_F(GnomeProxyRestoreTest, QuitPutsTheDesktopProxyBackThenStopsTheCore) {
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  pointEveryKindAtOurListener();
  writeSnapshot({{"web", proxy(false, "", 0)},
                 {"secureWeb", proxy(true, "proxy.example", 8080)},
                 {"socks", proxy(false, "", 0)}});

  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_EQ(get("", "mode"), "'manual'");
  EXPECT_EQ(get("http", "host"), "''");
  EXPECT_EQ(get("https", "host"), "'proxy.example'");
  EXPECT_EQ(get("https", "port"), "8080");
  EXPECT_EQ(get("socks", "host"), "''");
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
  EXPECT_FALSE(platform::pathEntryExists(talven + "/VeyraCore.pid"));
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
}

TEST_F(GnomeProxyRestoreTest, QuitTurnsTheProxyOffWhenNothingWasSaved) {
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  pointEveryKindAtOurListener();
  writeSnapshot({{"web", proxy(false, "", 0)}, {"secureWeb", proxy(false, "", 0)}, {"socks", proxy(false, "", 0)}});

  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_EQ(get("", "mode"), "'none'");
  for (const char* child : {"http", "https", "socks"}) EXPECT_EQ(get(child, "host"), "''") << child;
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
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

  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_EQ(get("https", "host"), "'10.0.0.9'");
  EXPECT_EQ(get("https", "port"), "3128");
  EXPECT_EQ(get("http", "host"), "'127.0.0.1'");
  EXPECT_EQ(get("http", "port"), "7891");
  EXPECT_EQ(get("socks", "host"), "''") << "still ours, so put back";
  EXPECT_EQ(get("", "mode"), "'manual'");
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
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

  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_EQ(testing::readFile(testing::gnomeSettingsKeyfile(sandbox.root())), before) << "nothing written";
  EXPECT_EQ(get("", "mode"), "'auto'");
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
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
  ASSERT_TRUE(sandbox.waitForHostExit(std::chrono::seconds(10)));
  sandbox.setEnvironment("GSETTINGS_BACKEND", "memory");
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();

  // The service is still listed (the store's name and identifier need no
  // settings), so it is its query that fails and keeps the snapshot.
  EXPECT_TRUE(sandbox.quitIsRefusedWith(SIGTERM, kProxyRestoreFailureMessage)) << sandbox.hostLog();
  EXPECT_TRUE(testing::processIsAlive(core));
  EXPECT_TRUE(platform::pathEntryExists(snapshotPath()));
  EXPECT_EQ(testing::readFile(testing::gnomeSettingsKeyfile(sandbox.root())), before);
}

// The start states GNOME Settings leaves, as `dconf dump /system/proxy/`
// shows them, that a quit must give back byte for byte.
struct StartState {
  const char* name;
  const char* keys;  // dconf's dump format, loaded before the host starts
};
constexpr StartState kStartStates[] = {
    {"Defaults", ""},
    {"NoneWithRememberedHosts", R"([/]
mode='none'

[ftp]
host='ftp.example'
port=2121

[http]
host='old.example'
port=3128

[https]
host='old-secure.example'
port=3129
)"},
    {"ManualWithAuthentication", R"([/]
ignore-hosts=['localhost', '10.0.0.0/8']
mode='manual'
use-same-proxy=false

[http]
authentication-password='secret'
authentication-user='alice'
host='proxy.example'
port=8080
use-authentication=true

[https]
host='secure.example'
port=8443
)"},
    {"AutomaticConfiguration", R"([/]
autoconfig-url='http://127.0.0.1:9/proxy.pac'
mode='auto'
)"},
};

void PrintTo(const StartState& state, std::ostream* stream) { *stream << state.name; }

class GnomeDconfRestoreTest : public DesktopHostTest<::testing::TestWithParam<StartState>> {
 protected:
  void SetUp() override {
    DesktopHostTest::SetUp();
    dconf = std::make_unique<testing::DconfSession>(sandbox.root(), sandbox.runtimeDirectory());
    auto environment = sandbox.environment();
    dconf->addEnvironment(environment);
    setEnvironment(environment);
  }

  ClientAnswers clients() {
    auto environment = sandbox.environment();
    environment["DESKTOP_SESSION"] = "gnome";
    const auto gio = testing::runCommand(
        {testing::builtProgram("gio-proxy-probe"), "http://example.com/", "https://example.com/"}, &environment);
    EXPECT_EQ(gio.exitStatus, 0) << gio.standardError;
    const auto libproxy = testing::runCommand({"/usr/bin/proxy", "http://example.com/"}, &environment);
    EXPECT_EQ(libproxy.exitStatus, 0) << libproxy.standardError;
    return {gio.standardOutput, libproxy.standardOutput};
  }

  std::unique_ptr<testing::DconfSession> dconf;
};

TEST_P(GnomeDconfRestoreTest, QuitGivesTheStoreBackExactlyAndNoClientSeesTheUsersPasswordMeanwhile) {
  dconf->load(GetParam().keys);
  const std::string before = dconf->dump();
  const ClientAnswers clientsBefore = clients();

  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  const json saved = pointEveryKindThroughTheTool([this](const std::vector<std::string>& arguments) { return tool(arguments); });

  const ClientAnswers during = clients();
  EXPECT_EQ(during.gio, "http://127.0.0.1:7890\nhttp://127.0.0.1:7890\n") << "every GIO program goes through us";
  EXPECT_EQ(during.libproxy, "http://127.0.0.1:7890 socks://127.0.0.1:7890\n")
      << "and so does every libproxy one, without credentials";
  EXPECT_TRUE(platform::pathEntryExists(testing::gnomeRestoreMemory(sandbox.root())));

  writeSnapshot(saved);

  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_EQ(dconf->dump(), before);
  EXPECT_EQ(clients(), clientsBefore);
  EXPECT_FALSE(platform::pathEntryExists(testing::gnomeRestoreMemory(sandbox.root()))) << "the memory is retired";
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
}

INSTANTIATE_TEST_SUITE_P(StartStates, GnomeDconfRestoreTest, ::testing::ValuesIn(kStartStates),
                         [](const auto& info) { return std::string(info.param.name); });

// A key the user changes while TALVEN runs is the user's from then on; the
// rest comes back as it was.
using GnomeDconfUserChangeTest = GnomeDconfRestoreTest;
TEST_F(GnomeDconfUserChangeTest, AKeyTheUserChangedKeepsTheUsersValue) {
  const StartState& manual = kStartStates[2];
  dconf->load(manual.keys);
  std::string expected = dconf->dump();

  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  launchCore();
  const json saved = pointEveryKindThroughTheTool([this](const std::vector<std::string>& arguments) { return tool(arguments); });
  const auto environment = sandbox.environment();
  testing::gsettingsSet(environment, std::string(kSchema) + ".https", "host", "'user.example'");
  writeSnapshot(saved);

  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  // The port was still the one the tool wrote, so it is put back.
  const std::string original = "host='secure.example'";
  ASSERT_NE(expected.find(original), std::string::npos) << expected;
  expected.replace(expected.find(original), original.size(), "host='user.example'");
  EXPECT_EQ(dconf->dump(), expected) << "the user's host stays; every other key is as it was";
  EXPECT_FALSE(platform::pathEntryExists(testing::gnomeRestoreMemory(sandbox.root())));
}

// GNOME's settings pointed at us, the host killed, and the next start on
// another desktop (KDE, XFCE, or none at all, as from a terminal or a user
// unit that starts before the session's environment): the store is still
// the GNOME service's, listed and given back, and the snapshot is retired
// only then.
using GnomeDconfOtherDesktopTest = GnomeDconfRestoreTest;
TEST_F(GnomeDconfOtherDesktopTest, AStartOnAnotherDesktopGivesTheStoreBack) {
  for (const char* desktop : {"KDE", "XFCE", ""}) {
    SCOPED_TRACE(std::string("then ") + (*desktop != '\0' ? desktop : "no desktop"));
    sandbox.setEnvironment("XDG_CURRENT_DESKTOP", "GNOME");
    dconf->load(kStartStates[2].keys);
    const std::string before = dconf->dump();
    ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
    const pid_t core = launchCore();
    const json saved = pointEveryKindThroughTheTool([this](const std::vector<std::string>& arguments) { return tool(arguments); });
    writeSnapshot(saved);
    ASSERT_TRUE(restartAfterACrashOn(desktop)) << sandbox.hostLog();
    EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
    EXPECT_EQ(dconf->dump(), before);
    EXPECT_FALSE(platform::pathEntryExists(testing::gnomeRestoreMemory(sandbox.root())));
    EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
    EXPECT_FALSE(platform::pathEntryExists(sandbox.root() + "/config/kioslaverc")) << "KDE's store untouched";
    EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
  }
}

// `dump` with the line starting "key=" of its section `section` ("[/]",
// "[http]") replaced by `line`, or added as the section's first line when
// it has none (dconf sorts keys, and every key used here sorts first).
std::string withLine(std::string dump, const std::string& section, const std::string& key, const std::string& line) {
  const auto start = dump.find(section + "\n");
  EXPECT_NE(start, std::string::npos) << dump;
  const auto body = start + section.size() + 1;
  const auto end = dump.find("\n\n", body);
  const auto found = dump.find("\n" + key + "=", body - 1);
  if (found != std::string::npos && (end == std::string::npos || found < end)) {
    const auto lineEnd = dump.find('\n', found + 1);
    return dump.replace(found + 1, lineEnd - found - 1, line);
  }
  return dump.insert(body, line + "\n");
}

// The user takes the proxy over while it is ours: turns it off, or chooses
// their own automatic setup. The quit then finds nothing of ours, yet the
// store comes back as the user had it with their choice on top, and no
// memory is left to take the tool's values for the user's in a later run.
using GnomeDconfTakeOverTest = GnomeDconfRestoreTest;
TEST_F(GnomeDconfTakeOverTest, AProxyTheUserTurnedOffOrToTheirOwnSetupEndsWithTheirSettingsAndNoMemory) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> userSets;  // key, GVariant text
  } cases[] = {
      {"off", {{"mode", "'none'"}}},
      {"automatic", {{"autoconfig-url", "'http://127.0.0.1:9/user.pac'"}, {"mode", "'auto'"}}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    dconf->load("[/]\nmode='none'\n");
    dconf->load(kStartStates[2].keys);
    std::string expected = dconf->dump();
    for (const auto& [key, value] : entry.userSets) expected = withLine(expected, "[/]", key, key + "=" + value);

    ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
    launchCore();
    const json saved = pointEveryKindThroughTheTool([this](const std::vector<std::string>& arguments) { return tool(arguments); });
    writeSnapshot(saved);
    for (const auto& [key, value] : entry.userSets) testing::gsettingsSet(sandbox.environment(), kSchema, key, value);

    EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
    EXPECT_EQ(dconf->dump(), expected);
    EXPECT_FALSE(platform::pathEntryExists(testing::gnomeRestoreMemory(sandbox.root()))) << "no memory left";
    EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));

    // A later run: the user's own credentials stay on.
    testing::gsettingsSet(sandbox.environment(), std::string(kSchema) + ".http", "use-authentication", "true");
    EXPECT_EQ(tool({"-getwebproxy", testing::kDesktopProxyService}).exitStatus, 0);
    EXPECT_EQ(tool({"-setwebproxystate", testing::kDesktopProxyService, "off"}).exitStatus, 0);
    EXPECT_EQ(testing::gsettingsGet(sandbox.environment(), std::string(kSchema) + ".http", "use-authentication"),
              "true");
    dconf->load("[/]\nmode='none'\n");
  }
}

// A crash of the tool between its memory and its store: while pointing a
// kind at us (the memory knows a change the store never got), and while a
// quit gives the store back (the store is back, the memory not yet
// retired). Either way the next run ends with the user's latest settings and
// no memory, whatever the user set meanwhile.
TEST_F(GnomeDconfTakeOverTest, ACrashBetweenTheMemoryAndTheStoreEndsWithTheUsersLatestSettings) {
  const struct {
    const char* name;
    const StartState& start;
    std::vector<std::string> crashing;  // run with the tool ended at `moment`
    const char* moment;
  } pointing[] = {
      {"the first address", kStartStates[2], {"-setwebproxy", testing::kDesktopProxyService, kOwnedHost, "7890"},
       "memory-published"},
      {"turning on", kStartStates[1], {"-setwebproxystate", testing::kDesktopProxyService, "on"}, "memory-published"},
  };
  for (const auto& entry : pointing) {
    SCOPED_TRACE(entry.name);
    dconf->load(entry.start.keys);
    const std::string before = dconf->dump();
    EXPECT_EQ(tool({"-setwebproxy", testing::kDesktopProxyService, "127.0.0.1", "7890"}).exitStatus, 0);
    if (entry.crashing[0] == "-setwebproxy") {
      EXPECT_EQ(tool({"-setwebproxystate", testing::kDesktopProxyService, "off"}).exitStatus, 0);
      ASSERT_EQ(dconf->dump(), before);
    }
    sandbox.setEnvironment("TALVEN_NETWORKSETUP_END_AT", entry.moment);
    EXPECT_NE(tool(entry.crashing).exitStatus, 0) << "ended at " << entry.moment;
    sandbox.setEnvironment("TALVEN_NETWORKSETUP_END_AT", "");
    EXPECT_TRUE(platform::pathEntryExists(testing::gnomeRestoreMemory(sandbox.root())));
    // The quit's listing finds nothing of ours (the memory knows the change
    // never landed: an address at most, never turned on), and gives back
    // what the memory still holds.
    EXPECT_EQ(tool({"-listnetworkserviceids"}).exitStatus, 0);
    EXPECT_EQ(dconf->dump(), before);
    EXPECT_FALSE(platform::pathEntryExists(testing::gnomeRestoreMemory(sandbox.root())));
  }

  dconf->load(kStartStates[2].keys);
  std::string expected = withLine(dconf->dump(), "[http]", "host", "host='proxy.new'");
  // The host runs the tool in the environment it started with.
  sandbox.setEnvironment("TALVEN_NETWORKSETUP_END_AT", "store-given-back");
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  const json saved = pointEveryKindThroughTheTool([this](const std::vector<std::string>& arguments) { return tool(arguments); });
  writeSnapshot(saved);
  EXPECT_TRUE(sandbox.quitIsRefusedWith(SIGTERM, kProxyRestoreFailureMessage)) << sandbox.hostLog();
  sandbox.setEnvironment("TALVEN_NETWORKSETUP_END_AT", "");
  EXPECT_TRUE(platform::pathEntryExists(testing::gnomeRestoreMemory(sandbox.root()))) << "the crash kept it";
  // The user's own proxy, after the store was given back.
  testing::gsettingsSet(sandbox.environment(), std::string(kSchema) + ".http", "host", "'proxy.new'");

  ::kill(sandbox.hostPid(), SIGKILL);
  ASSERT_TRUE(sandbox.waitForHostExit(std::chrono::seconds(10)));
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_EQ(dconf->dump(), expected) << "the user's proxy.new stays";
  EXPECT_FALSE(platform::pathEntryExists(testing::gnomeRestoreMemory(sandbox.root())));
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
}

// Where the desktop's programs read no system proxy store (a desktop
// outside the GNOME family and KDE, without a GSettings backend), the tool
// lists no service: a snapshot saved elsewhere (stable or legacy) finds nothing of
// ours to put back, and the quit goes on.
TEST(UnsupportedDesktopRestoreTest, AQuitIsNeverRefusedForADesktopWithoutAStore) {
  for (const bool stable : {true, false}) {
    SCOPED_TRACE(stable ? "stable snapshot" : "legacy snapshot");
    testing::HostSandbox sandbox;
    sandbox.setHostProgram("talven-host-desktop");
    auto environment = sandbox.environment();
    testing::addGnomeSettingsEnvironment(environment, sandbox.root());
    environment["XDG_CURRENT_DESKTOP"] = "XFCE";
    // With a GSettings backend XFCE has GNOME's store (Firefox reads it);
    // without one, nothing.
    environment["GSETTINGS_BACKEND"] = "memory";
    for (const auto& [name, value] : environment) sandbox.setEnvironment(name, value);
    const std::string talven = sandbox.dataHome() + "/TALVEN";
    ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();

    const auto services = sandbox.talvenctl({"services"});
    ASSERT_EQ(services.exitStatus, 0) << services.standardOutput << services.standardError;
    EXPECT_EQ(json::parse(services.standardOutput), json::object()) << "no service to list";
    json snapshot = {{"_ownedProxyHost", kOwnedHost},
                     {"_ownedProxyPort", kOwnedPort},
                     {testing::kDesktopProxyService,
                      {{"web", proxy(false, "", 0)}, {"secureWeb", proxy(false, "", 0)}, {"socks", proxy(false, "", 0)}}}};
    if (stable) snapshot["_networkServiceIDs"] = {{testing::kDesktopProxyService, "3C4C7B59-1D2A-5E6F-8A9B-0C1D2E3F4A5B"}};
    sandbox.makeRuntimeDirectory("TALVEN", "");
    testing::writeFile(talven + "/system_proxy.json", snapshot.dump(), 0600);

    EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
    EXPECT_FALSE(platform::pathEntryExists(talven + "/system_proxy.json")) << "retired, nothing to put back";
    EXPECT_FALSE(platform::pathEntryExists(testing::gnomeSettingsKeyfile(sandbox.root()))) << "nothing written";
  }
}

}  // namespace
}  // namespace talven::lifecycle
