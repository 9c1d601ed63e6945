// Quitting a host built with the desktop network settings tool on a KDE
// Plasma desktop: kioslaverc comes back exactly as the user had it, in
// every ProxyType, as KDE's own readers and GIO see it; KDE programs are
// told of each change on the session bus; a key the user changed meanwhile
// stays the user's; and a setting an administrator fixed refuses the quit.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "lifecycle/failure_alerts.h"
#include "platform/file_system.h"
#include "tests/lifecycle/desktop_host_test.h"
#include "tests/support/kde_settings.h"
#include "tests/support/session_bus.h"

namespace talven::lifecycle {
namespace {

constexpr char kReparse[] = "interface=org.kde.KIO.Scheduler; member=reparseSlaveConfiguration";

// The start states KDE's proxy settings page leaves, key by key as KDE's
// own writer puts them in "Proxy Settings", that a quit must give back.
struct StartState {
  const char* name;
  std::vector<std::pair<const char*, const char*>> keys;
};
const StartState kStartStates[] = {
    {"NoFile", {}},
    {"NoneWithRememberedProxies",
     {{"ProxyType", "0"},
      {"httpProxy", "http://old.example 3128"},
      {"httpsProxy", "http://old-secure.example 3129"},
      {"ftpProxy", "http://ftp.example 2121"},
      {"NoProxyFor", "localhost,.lan"}}},
    {"ManualPerScheme",
     {{"ProxyType", "1"},
      {"httpProxy", "http://proxy.example 8080"},
      {"httpsProxy", "http://secure.example 8443"},
      {"socksProxy", "socks://socks.example 1080"},
      {"NoProxyFor", "localhost,10.0.0.0/8"},
      {"ReversedException", "false"}}},
    {"ManualOnlyForListedHosts",
     {{"ProxyType", "1"},
      {"httpProxy", "http://proxy.example 8080"},
      {"NoProxyFor", "intranet.example"},
      {"ReversedException", "true"}}},
    {"ConfigScript",
     {{"ProxyType", "2"},
      {"Proxy Config Script", "http://127.0.0.1:9/proxy.pac"},
      {"httpProxy", "http://old.example 3128"}}},
    {"Discovered", {{"ProxyType", "3"}}},
    {"Environment",
     {{"ProxyType", "4"},
      {"httpProxy", "HTTP_PROXY"},
      {"httpsProxy", "HTTPS_PROXY"},
      {"socksProxy", "SOCKS_PROXY"},
      {"NoProxyFor", "NO_PROXY"}}},
};

void PrintTo(const StartState& state, std::ostream* stream) { *stream << state.name; }

class KdeHostTest : public DesktopHostTest<::testing::TestWithParam<StartState>> {
 protected:
  void SetUp() override {
    DesktopHostTest::SetUp();
    service = testing::kKdeDesktopProxyService;
    auto environment = sandbox.environment();
    testing::addKdeSettingsEnvironment(environment, sandbox.root());
    environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
    setEnvironment(environment);
  }

  void load(const StartState& state) {
    for (const auto& [key, value] : state.keys) testing::kwriteconfig(sandbox.environment(), key, value);
  }
  // The user's file as it stands; KConfig leaves an empty file where it
  // removed the last key, which every reader takes for no file.
  std::string userFile() const {
    const std::string file = testing::userKioslaverc(sandbox.root());
    return std::filesystem::exists(file) ? testing::readFile(file) : "";
  }
  std::string seen() const { return testing::kdeProxySettingsSeen(sandbox.environment()); }
  ClientAnswers clients() {
    const auto environment = sandbox.environment();
    const auto gio = testing::runCommand(
        {testing::builtProgram("gio-proxy-probe"), "http://example.com/", "https://example.com/"}, &environment);
    EXPECT_EQ(gio.exitStatus, 0) << gio.standardError;
    const auto libproxy =
        testing::runCommand({"/usr/bin/proxy", "http://example.com/", "https://example.com/"}, &environment);
    EXPECT_EQ(libproxy.exitStatus, 0) << libproxy.standardError;
    return {gio.standardOutput, libproxy.standardOutput};
  }
  // GNOME's settings beside kioslaverc, key by key as the keyfile holds
  // them (its backend keeps a group header whose last key was reset).
  std::vector<std::string> gnomeKeys() const {
    const std::string file = testing::gnomeSettingsKeyfile(sandbox.root());
    return std::filesystem::exists(file) ? testing::keyfileKeys(testing::readFile(file)) : std::vector<std::string>();
  }
  json pointEveryKind() {
    return pointEveryKindThroughTheTool([this](const std::vector<std::string>& arguments) { return tool(arguments); },
                                        service);
  }

  testing::PrivateSessionBus bus;
};

using KdeProxyRestoreTest = KdeHostTest;
TEST_P(KdeProxyRestoreTest, QuitGivesKioslavercBackExactlyAsKdesReadersSeeIt) {
  load(GetParam());
  const std::string fileBefore = userFile();
  const std::string seenBefore = seen();
  const ClientAnswers clientsBefore = clients();

  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  const testing::BusMonitor monitor(bus.address(), "type='signal'");
  const json saved = pointEveryKind();

  EXPECT_EQ(testing::kreadconfig(sandbox.environment(), "ProxyType"), "1");
  EXPECT_EQ(clients(), (ClientAnswers{"http://127.0.0.1:7890\nhttp://127.0.0.1:7890\n",
                                      "http://127.0.0.1:7890\nhttp://127.0.0.1:7890\n"}))
      << "every GIO and libproxy program goes through us, whatever the user had";
  std::size_t announced = 0;
  EXPECT_TRUE(testing::waitUntil([&] { return (announced = monitor.occurrences(kReparse)) >= 3; }))
      << "each address written is announced: " << monitor.output();
  EXPECT_TRUE(platform::pathEntryExists(testing::kdeRestoreMemory(sandbox.root())));

  writeSnapshot(saved);
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_EQ(userFile(), fileBefore);
  EXPECT_EQ(seen(), seenBefore);
  EXPECT_EQ(clients(), clientsBefore);
  EXPECT_TRUE(testing::waitUntil([&] { return monitor.occurrences(kReparse) > announced; }))
      << "the quit's changes are announced too: " << monitor.output();
  EXPECT_FALSE(platform::pathEntryExists(testing::kdeRestoreMemory(sandbox.root()))) << "the memory is retired";
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
}

INSTANTIATE_TEST_SUITE_P(StartStates, KdeProxyRestoreTest, ::testing::ValuesIn(kStartStates),
                         [](const auto& info) { return std::string(info.param.name); });

class KdeUserChangeTest : public KdeHostTest {};
TEST_F(KdeUserChangeTest, AKeyTheUserChangedKeepsTheUsersValue) {
  load(kStartStates[2]);
  std::string expected = seen();

  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  launchCore();
  const json saved = pointEveryKind();
  testing::kwriteconfig(sandbox.environment(), "httpsProxy", "http://user.example 3129");
  writeSnapshot(saved);

  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  const std::string original = "httpsProxy=http://secure.example 8443";
  ASSERT_NE(expected.find(original), std::string::npos) << expected;
  expected.replace(expected.find(original), original.size(), "httpsProxy=http://user.example 3129");
  EXPECT_EQ(seen(), expected) << "the user's secure web proxy stays; every other key is as it was";
  EXPECT_FALSE(platform::pathEntryExists(testing::kdeRestoreMemory(sandbox.root())));
}

// On KDE the tool points GNOME's settings at us too, where Firefox reads
// them; both stores are the KDE service's to give back, from a start on any
// desktop: a start on GNOME, on XFCE or with no desktop at all lists the
// KDE service while either store is still ours, and retires the snapshot
// only once both are given back.
class KdeOtherDesktopTest : public KdeHostTest {};
TEST_F(KdeOtherDesktopTest, BothStoresComeBackFromAStartOnAnyDesktop) {
  const std::string gnomeSchema = "org.gnome.system.proxy";
  for (const char* desktop : {"GNOME", "XFCE", ""}) {
    SCOPED_TRACE(std::string("then ") + (*desktop != '\0' ? desktop : "no desktop"));
    sandbox.setEnvironment("XDG_CURRENT_DESKTOP", "KDE");
    load(kStartStates[2]);
    testing::gsettingsSet(sandbox.environment(), gnomeSchema, "autoconfig-url", "'http://wpad.example/firefox.pac'");
    testing::gsettingsSet(sandbox.environment(), gnomeSchema, "mode", "'auto'");
    const std::string seenBefore = seen();
    const auto gnomeBefore = gnomeKeys();

    ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
    const pid_t core = launchCore();
    const json saved = pointEveryKind();
    EXPECT_EQ(testing::kreadconfig(sandbox.environment(), "httpProxy"), "http://127.0.0.1 7890");
    EXPECT_EQ(testing::gsettingsGet(sandbox.environment(), gnomeSchema, "mode"), "'manual'") << "Firefox's store too";
    EXPECT_EQ(testing::gsettingsGet(sandbox.environment(), gnomeSchema + ".https", "host"), "'127.0.0.1'");
    writeSnapshot(saved);
    // The start finds the snapshot left behind and gives both stores back.
    ASSERT_TRUE(restartAfterACrashOn(desktop)) << sandbox.hostLog();
    EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
    EXPECT_EQ(seen(), seenBefore);
    EXPECT_EQ(gnomeKeys(), gnomeBefore);
    EXPECT_FALSE(platform::pathEntryExists(testing::kdeRestoreMemory(sandbox.root())));
    EXPECT_FALSE(platform::pathEntryExists(testing::gnomeRestoreMemory(sandbox.root())));
    EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
    EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
  }
}

// An administrator who fixes ProxyType to manual while TALVEN runs leaves
// our listener in use and the tool unable to turn it off: the quit is
// refused, and the snapshot and the core are kept for a later quit.
class KdeImmutableTest : public KdeHostTest {};
TEST_F(KdeImmutableTest, SettingsAnAdministratorFixedRefuseTheQuit) {
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  const json saved = pointEveryKind();
  writeSnapshot(saved);
  testing::writeFile(testing::systemKioslaverc(sandbox.root()), "[Proxy Settings]\nProxyType[$i]=1\n", 0644);

  EXPECT_TRUE(sandbox.quitIsRefusedWith(SIGTERM, kProxyRestoreFailureMessage)) << sandbox.hostLog();
  EXPECT_TRUE(testing::processIsAlive(core));
  EXPECT_TRUE(platform::pathEntryExists(snapshotPath()));
  // The kinds before the last went off; the last one's change, which needs
  // ProxyType, was refused whole, and the memory waits to put it all back.
  EXPECT_EQ(testing::kreadconfig(sandbox.environment(), "socksProxy"), "socks://127.0.0.1 7890");
  EXPECT_EQ(testing::kreadconfig(sandbox.environment(), "ProxyType"), "1");
  EXPECT_TRUE(platform::pathEntryExists(testing::kdeRestoreMemory(sandbox.root())));
}

}  // namespace
}  // namespace talven::lifecycle
