// talven-networksetup-desktop on a KDE Plasma desktop, through its KDE
// backend: the user's kioslaverc in each test's own configuration
// directories, judged by KDE's readers (kreadconfig5, libproxy's KDE module)
// and GIO's resolver, and KIO's reparse signal seen by dbus-monitor on a
// private session bus.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "proxy/proxy_command_runner.h"
#include "tests/support/gnome_settings.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/kde_settings.h"
#include "tests/support/session_bus.h"
#include "tests/support/test_support.h"
#include "tools/desktop_networksetup/service_identifier.h"

namespace talven::testing {
namespace {

constexpr char kService[] = "KDE System Proxy";
constexpr char kOurs[] = "http://127.0.0.1 7890";
constexpr char kReparse[] =
    "path=/KIO/Scheduler; interface=org.kde.KIO.Scheduler; member=reparseSlaveConfiguration\n   string \"\"\n";

// The host's own verbs, kind by kind.
constexpr const auto& kKinds = proxy::kProxyKinds;

class KdeNetworkSetupTest : public ::testing::Test {
 protected:
  KdeNetworkSetupTest() {
    environment = {{"HOME", root.path()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment[name] = value;
    }
    addKdeSettingsEnvironment(environment, root.path());
  }

  CommandResult tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{builtProgram("talven-networksetup-desktop")};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runCommand(command, &environment);
  }
  std::string succeeds(const std::vector<std::string>& arguments) { return expectQuietSuccess(tool(arguments), arguments[0]); }
  void pointEveryKindAtUs() {
    for (const auto& kind : kKinds) {
      succeeds({kind.setCommand, kService, "127.0.0.1", "7890"});
      succeeds({kind.stateCommand, kService, "on"});
    }
  }
  std::string gio(const std::string& url) {
    const auto result = runCommand({builtProgram("gio-proxy-probe"), url}, &environment);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    return result.standardOutput.substr(0, result.standardOutput.find('\n'));
  }
  std::string userFileText() const {
    const std::string file = userKioslaverc(root.path());
    return std::filesystem::exists(file) ? readFile(file) : "(no file)";
  }

  TemporaryDirectory root;
  std::map<std::string, std::string> environment;
};

TEST_F(KdeNetworkSetupTest, EveryKindPointedAtUsIsWhatKdesReadersAndGioUse) {
  kwriteconfig(environment, "ProxyType", "0");
  kwriteconfig(environment, "httpsProxy", "http://kept.example 3128");
  kwriteconfig(environment, "ftpProxy", "http://ftp.example 2121");
  EXPECT_EQ(succeeds({"-listallnetworkservices"}),
            "An asterisk (*) denotes that a network service is disabled.\nKDE System Proxy\n");
  const std::string identifier = desktop_networksetup::currentUserStoreServiceIdentifier("kde");
  EXPECT_EQ(succeeds({"-listnetworkserviceids"}),
            "[{\"name\":\"KDE System Proxy\",\"serviceID\":\"" + identifier + "\"}]\n");
  EXPECT_NE(identifier, desktop_networksetup::currentUserStoreServiceIdentifier("gnome"))
      << "the store's own identifier, not GNOME's";
  EXPECT_EQ(succeeds({"-getsecurewebproxy", kService}),
            "Enabled: No\nServer: kept.example\nPort: 3128\nAuthenticated Proxy Enabled: 0\n")
      << "a proxy the user switched off but kept";
  EXPECT_EQ(libproxyAnswer(environment, "http://example.com/"), "direct://");

  pointEveryKindAtUs();
  EXPECT_EQ(kreadconfig(environment, "ProxyType"), "1");
  EXPECT_EQ(kreadconfig(environment, "httpProxy"), kOurs);
  EXPECT_EQ(kreadconfig(environment, "httpsProxy"), kOurs);
  EXPECT_EQ(kreadconfig(environment, "socksProxy"), "socks://127.0.0.1 7890");
  EXPECT_EQ(kreadconfig(environment, "ftpProxy"), kKdeAbsentEntry)
      << "the user's unused FTP proxy does not come into use with manual";
  for (const auto& kind : kKinds) {
    EXPECT_EQ(succeeds({kind.getCommand, kService}), "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n");
  }
  EXPECT_EQ(libproxyAnswer(environment, "http://example.com/"), "http://127.0.0.1:7890");
  EXPECT_EQ(libproxyAnswer(environment, "https://example.com/"), "http://127.0.0.1:7890");
  EXPECT_EQ(gio("http://example.com/"), "http://127.0.0.1:7890");
  EXPECT_EQ(gio("https://example.com/"), "http://127.0.0.1:7890");
  EXPECT_TRUE(std::filesystem::exists(kdeRestoreMemory(root.path())));
}

// Firefox reads GNOME's settings on KDE too: every kind pointed at us there
// as well, and both stores given back exactly when the last goes off.
TEST_F(KdeNetworkSetupTest, GnomesSettingsFollowKioslavercAndComeBackWithIt) {
  kwriteconfig(environment, "ProxyType", "2");
  kwriteconfig(environment, "Proxy Config Script", "http://wpad.example/kde.pac");
  gsettingsSet(environment, "org.gnome.system.proxy", "mode", "'auto'");
  gsettingsSet(environment, "org.gnome.system.proxy", "autoconfig-url", "'http://wpad.example/gnome.pac'");
  const std::string kdeBefore = kdeProxySettingsSeen(environment);
  const std::string gnomeKeyfile = root.path() + "/config/glib-2.0/settings/keyfile";
  const std::string gnomeBefore = readFile(gnomeKeyfile);

  pointEveryKindAtUs();
  EXPECT_EQ(gsettingsGet(environment, "org.gnome.system.proxy", "mode"), "'manual'");
  for (const char* child : {"http", "https", "socks"}) {
    EXPECT_EQ(gsettingsGet(environment, std::string("org.gnome.system.proxy.") + child, "host"), "'127.0.0.1'");
    EXPECT_EQ(gsettingsGet(environment, std::string("org.gnome.system.proxy.") + child, "port"), "7890");
  }
  for (const auto& kind : kKinds) succeeds({kind.stateCommand, kService, "off"});
  EXPECT_EQ(kdeProxySettingsSeen(environment), kdeBefore);
  EXPECT_EQ(gsettingsGet(environment, "org.gnome.system.proxy", "mode"), "'auto'");
  for (const char* child : {"http", "https", "socks"}) {
    EXPECT_EQ(gsettingsGet(environment, std::string("org.gnome.system.proxy.") + child, "host"), "''") << child;
  }
  EXPECT_FALSE(std::filesystem::exists(kdeRestoreMemory(root.path())));
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/state/talven/desktop-proxy/gnome.json"));
}

// The user's take-over and the tool's crashes over kioslaverc: each ends,
// at the next run, with the user's latest settings and no memory.
TEST_F(KdeNetworkSetupTest, ATakeOverOrACrashEndsWithTheUsersLatestSettingsAndNoMemory) {
  const struct {
    const char* name;
    std::function<void()> between;  // after every kind was pointed at us
    std::map<std::string, std::string> expected;  // the user's changes to the start
  } cases[] = {
      {"the user turns the proxy off", [&] { kwriteconfig(environment, "ProxyType", "0"); }, {{"ProxyType", "0"}}},
      {"the user's own script",
       [&] {
         kwriteconfig(environment, "ProxyType", "2");
         kwriteconfig(environment, "Proxy Config Script", "http://wpad.example/new.pac");
       },
       {{"ProxyType", "2"}, {"Proxy Config Script", "http://wpad.example/new.pac"}}},
      {"a crash as a quit gives the store back, then the user's own proxy",
       [&] {
         environment["TALVEN_NETWORKSETUP_END_AT"] = "store-given-back";
         for (const auto& kind : kKinds) tool({kind.stateCommand, kService, "off"});
         environment.erase("TALVEN_NETWORKSETUP_END_AT");
         ASSERT_TRUE(std::filesystem::exists(kdeRestoreMemory(root.path())));
         kwriteconfig(environment, "httpProxy", "http://proxy.new 8080");
       },
       {{"httpProxy", "http://proxy.new 8080"}}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    std::filesystem::remove_all(root.path() + "/config");
    std::filesystem::remove_all(root.path() + "/state");
    std::filesystem::create_directories(root.path() + "/config");
    kwriteconfig(environment, "ProxyType", "1");
    kwriteconfig(environment, "httpProxy", "http://proxy.example 8080");
    kwriteconfig(environment, "ReversedException", "true");
    kwriteconfig(environment, "NoProxyFor", "intranet.example");
    pointEveryKindAtUs();
    entry.between();
    std::string expected;
    for (const char* key : {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "ftpProxy", "NoProxyFor",
                            "Proxy Config Script", "ReversedException"}) {
      const std::map<std::string, std::string> start = {{"ProxyType", "1"},
                                                        {"httpProxy", "http://proxy.example 8080"},
                                                        {"NoProxyFor", "intranet.example"},
                                                        {"ReversedException", "true"}};
      const auto changed = entry.expected.find(key);
      const auto original = start.find(key);
      expected += std::string(key) + "=" +
                  (changed != entry.expected.end()    ? changed->second
                   : original != start.end() ? original->second
                                             : kKdeAbsentEntry) +
                  "\n";
    }
    // The quit's first query finds nothing of ours; the run gives back the rest.
    EXPECT_EQ(tool({"-getwebproxy", kService}).exitStatus, 0);
    EXPECT_EQ(kdeProxySettingsSeen(environment), expected);
    EXPECT_FALSE(std::filesystem::exists(kdeRestoreMemory(root.path())));
  }
}

TEST_F(KdeNetworkSetupTest, EveryChangeTellsRunningKdeProgramsToRereadTheirSettings) {
  const PrivateSessionBus bus;
  environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  const BusMonitor monitor(bus.address(), "type='signal'");

  succeeds({"-setwebproxy", kService, "127.0.0.1", "7890"});
  EXPECT_TRUE(waitUntil([&] { return monitor.occurrences(kReparse) == 1; })) << monitor.output();
  succeeds({"-setwebproxystate", kService, "on"});
  EXPECT_TRUE(waitUntil([&] { return monitor.occurrences(kReparse) == 2; })) << monitor.output();
  succeeds({"-setwebproxystate", kService, "off"});
  EXPECT_TRUE(waitUntil([&] { return monitor.occurrences(kReparse) == 3; })) << monitor.output();

  // A query writes nothing, so it says nothing; a signal of our own, sent
  // after it, shows the bus has passed on what came before.
  succeeds({"-getwebproxy", kService});
  const auto marker = runCommand({"/usr/bin/dbus-send", "--session", "--type=signal", "/org/talven/Test",
                                  "org.talven.Test.Marker"},
                                 &environment);
  EXPECT_EQ(marker.exitStatus, 0) << marker.standardError;
  EXPECT_TRUE(waitUntil([&] { return monitor.occurrences("member=Marker") == 1; })) << monitor.output();
  EXPECT_EQ(monitor.occurrences(kReparse), 3u) << monitor.output();
}

TEST_F(KdeNetworkSetupTest, TheUserBusInTheRuntimeDirectoryServesWhenNoAddressIsSet) {
  const std::string runtime = root.path() + "/runtime";
  std::filesystem::create_directories(runtime);
  const PrivateSessionBus bus(runtime + "/bus");
  const BusMonitor monitor(bus.address(), "type='signal'");
  environment.erase("DBUS_SESSION_BUS_ADDRESS");
  environment["XDG_RUNTIME_DIR"] = runtime;
  succeeds({"-setwebproxy", kService, "127.0.0.1", "7890"});
  EXPECT_TRUE(waitUntil([&] { return monitor.occurrences(kReparse) == 1; })) << monitor.output();
}

TEST_F(KdeNetworkSetupTest, WithoutASessionBusAChangeIsStoredAndNothingComplains) {
  const struct {
    const char* name;
    std::optional<std::string> address;
    bool warned;
  } cases[] = {
      {"no bus at all", std::nullopt, false},
      {"a bus that has gone away", "unix:path=" + root.path() + "/gone", true},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    environment.erase("DBUS_SESSION_BUS_ADDRESS");
    environment["XDG_RUNTIME_DIR"] = root.path();  // no "bus" socket in it
    if (entry.address) environment["DBUS_SESSION_BUS_ADDRESS"] = *entry.address;
    const std::string server = std::string("proxy-") + (entry.address ? "a" : "b") + ".example";
    const auto result = tool({"-setwebproxy", kService, server, "3128"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(kreadconfig(environment, "httpProxy"), "http://" + server + " 3128");
    EXPECT_EQ(result.standardError.find("were not told") != std::string::npos, entry.warned) << result.standardError;
  }
}

TEST_F(KdeNetworkSetupTest, AnImmutableKeyOrGroupRefusesTheChangeWithNothingWritten) {
  const struct {
    const char* name;
    const char* userFile;
    const char* systemFile;
  } cases[] = {
      {"an immutable key", "[Proxy Settings]\nProxyType[$i]=0\nhttpProxy=http://old.example 3128\n", ""},
      {"a group fixed system-wide", "[Proxy Settings]\nProxyType=0\n", "[Proxy Settings][$i]\nProxyType=0\n"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    writeFile(userKioslaverc(root.path()), entry.userFile);
    writeFile(systemKioslaverc(root.path()), entry.systemFile, 0644);
    const std::string before = userFileText();
    const auto result = tool({"-setwebproxystate", kService, "on"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.standardError.find("immutable"), std::string::npos) << result.standardError;
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(userFileText(), before);
    EXPECT_FALSE(std::filesystem::exists(kdeRestoreMemory(root.path()))) << "no memory of a change never made";
  }
}

TEST_F(KdeNetworkSetupTest, AFileThatCannotBeWrittenRefusesTheChange) {
  // Even root cannot replace a directory with a file.
  std::filesystem::create_directories(userKioslaverc(root.path()));
  const auto result = tool({"-setwebproxy", kService, "127.0.0.1", "7890"});
  EXPECT_EQ(result.exitStatus, 2) << result.standardError;
  EXPECT_NE(result.standardError.find("could not be written"), std::string::npos) << result.standardError;
  EXPECT_FALSE(std::filesystem::exists(kdeRestoreMemory(root.path())));
}

}  // namespace
}  // namespace talven::testing
