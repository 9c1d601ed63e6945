// talven-networksetup-desktop against real GSettings: the keyfile backend in
// each test's own sandbox, or the real dconf service on a private session
// bus, the installed schema, `gsettings` and `dconf` to set the desktop's
// proxy and read back what the tool wrote, and real clients (GIO's resolver,
// libproxy's `proxy`) to show what programs of the desktop would use.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "proxy/proxy_command_runner.h"
#include "tests/support/gnome_settings.h"
#include "tools/desktop_networksetup/desktop_choice.h"
#include "tools/desktop_networksetup/service_identifier.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/test_support.h"

namespace talven::testing {
namespace {

constexpr char kSchema[] = "org.gnome.system.proxy";
constexpr char kService[] = "GNOME System Proxy";

struct KindVerbs {
  const char* child;
  const char* get;
  const char* set;
  const char* state;
};
constexpr KindVerbs kKinds[] = {
    {"http", "-getwebproxy", "-setwebproxy", "-setwebproxystate"},
    {"https", "-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate"},
    {"socks", "-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate"},
};

std::string queryText(bool enabled, const std::string& server, int port, bool authenticated = false) {
  return std::string("Enabled: ") + (enabled ? "Yes" : "No") + "\nServer: " + server + "\nPort: " +
         std::to_string(port) + "\nAuthenticated Proxy Enabled: " + (authenticated ? "1" : "0") + "\n";
}

class GnomeNetworkSetupTest : public ::testing::Test {
 protected:
  GnomeNetworkSetupTest() {
    environment = {
        {"HOME", root.path()},
        {"XDG_DATA_HOME", root.path() + "/data"},
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) environment[name] = value;
    }
    addGnomeSettingsEnvironment(environment, root.path());
  }

  CommandResult tool(const std::vector<std::string>& arguments, const std::string& program = builtProgram(
                                                                     "talven-networksetup-desktop")) {
    std::vector<std::string> command{program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runCommand(command, &environment);
  }
  // Runs a command that must succeed, and gives its output.
  std::string succeeds(const std::vector<std::string>& arguments) { return expectQuietSuccess(tool(arguments), arguments[0]); }
  static std::string schemaOf(const std::string& child) { return child.empty() ? kSchema : kSchema + ("." + child); }
  std::string get(const std::string& child, const std::string& key) {
    return gsettingsGet(environment, schemaOf(child), key);
  }
  void set(const std::string& child, const std::string& key, const std::string& value) {
    gsettingsSet(environment, schemaOf(child), key, value);
  }
  void pointAt(const std::string& child, const std::string& host, int port) {
    set(child, "host", "'" + host + "'");
    set(child, "port", std::to_string(port));
  }
  std::string keyfile() const { return gnomeSettingsKeyfile(root.path()); }

  TemporaryDirectory root;
  std::map<std::string, std::string> environment;
};

TEST_F(GnomeNetworkSetupTest, EachKindWritesItsOwnChildAndReadsBackInTheQueryShape) {
  for (const auto& kind : kKinds) {
    SCOPED_TRACE(kind.child);
    std::filesystem::remove(keyfile());
    EXPECT_EQ(succeeds({kind.set, kService, "proxy.example", "3128"}), "");
    EXPECT_EQ(get(kind.child, "host"), "'proxy.example'");
    EXPECT_EQ(get(kind.child, "port"), "3128");
    EXPECT_EQ(get("", "mode"), "'none'") << "an address alone turns nothing on";
    EXPECT_EQ(succeeds({kind.get, kService}), queryText(false, "proxy.example", 3128));

    EXPECT_EQ(succeeds({kind.state, kService, "on"}), "");
    EXPECT_EQ(get("", "mode"), "'manual'");
    EXPECT_EQ(succeeds({kind.get, kService}), queryText(true, "proxy.example", 3128));
    for (const auto& other : kKinds) {
      if (&other != &kind) {
        EXPECT_EQ(get(other.child, "host"), "''") << other.child;
      }
    }
  }
}

TEST_F(GnomeNetworkSetupTest, QueryReportsAKindEnabledOnlyWhereGnomeUsesIt) {
  const struct {
    const char* mode;
    const char* host;
    int port;
    bool enabled;
  } cases[] = {
      {"manual", "proxy.example", 8080, true},
      {"manual", "", 8080, false},
      {"manual", "proxy.example", 0, false},
      {"none", "proxy.example", 8080, false},
      {"auto", "proxy.example", 8080, false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(std::string(entry.mode) + " " + entry.host + ":" + std::to_string(entry.port));
    set("", "mode", std::string("'") + entry.mode + "'");
    for (const auto& kind : kKinds) {
      pointAt(kind.child, entry.host, entry.port);
      EXPECT_EQ(succeeds({kind.get, kService}), queryText(entry.enabled, entry.host, entry.port)) << kind.child;
    }
  }
  set("http", "use-authentication", "true");
  EXPECT_EQ(succeeds({"-getwebproxy", kService}), queryText(false, "proxy.example", 8080, true));
}

TEST_F(GnomeNetworkSetupTest, TurningKindsOffLeavesManualModeOnlyWhenNoProxyIsLeft) {
  set("", "mode", "'manual'");
  for (const auto& kind : kKinds) pointAt(kind.child, "127.0.0.1", 7890);

  EXPECT_EQ(succeeds({"-setwebproxystate", kService, "off"}), "");
  EXPECT_EQ(get("http", "host"), "''");
  EXPECT_EQ(get("http", "port"), "7890") << "only the host is cleared";
  EXPECT_EQ(get("", "mode"), "'manual'");
  EXPECT_EQ(succeeds({"-getwebproxy", kService}), queryText(false, "", 7890));
  EXPECT_EQ(succeeds({"-getsocksfirewallproxy", kService}), queryText(true, "127.0.0.1", 7890));

  EXPECT_EQ(succeeds({"-setsecurewebproxystate", kService, "off"}), "");
  EXPECT_EQ(get("", "mode"), "'manual'") << "SOCKS still has a proxy";
  EXPECT_EQ(succeeds({"-setsocksfirewallproxystate", kService, "off"}), "");
  EXPECT_EQ(get("", "mode"), "'none'");

  // The user's own FTP proxy is no kind of ours, but turning ours off must
  // not switch it off; a host with port 0 is no proxy GNOME uses.
  set("", "mode", "'manual'");
  pointAt("ftp", "ftp.example", 2121);
  pointAt("https", "leftover.example", 0);
  pointAt("socks", "127.0.0.1", 7890);
  EXPECT_EQ(succeeds({"-setsocksfirewallproxystate", kService, "off"}), "");
  EXPECT_EQ(get("", "mode"), "'manual'");
  EXPECT_EQ(get("ftp", "host"), "'ftp.example'");
  set("ftp", "host", "''");
  EXPECT_EQ(succeeds({"-setwebproxystate", kService, "off"}), "");
  EXPECT_EQ(get("", "mode"), "'none'");
  EXPECT_EQ(get("https", "host"), "'leftover.example'") << "another kind's host is not touched";
}

TEST_F(GnomeNetworkSetupTest, AutomaticModeIsLeftAloneUntilAKindIsTurnedOn) {
  set("", "mode", "'auto'");
  set("", "autoconfig-url", "'http://wpad.example/proxy.pac'");
  pointAt("http", "127.0.0.1", 7890);
  EXPECT_EQ(succeeds({"-setwebproxystate", kService, "off"}), "");
  EXPECT_EQ(succeeds({"-setsecurewebproxy", kService, "proxy.example", "8443"}), "");
  EXPECT_EQ(get("", "mode"), "'auto'");
  EXPECT_EQ(get("", "autoconfig-url"), "'http://wpad.example/proxy.pac'");

  EXPECT_EQ(succeeds({"-setsecurewebproxystate", kService, "on"}), "");
  EXPECT_EQ(get("", "mode"), "'manual'");
  EXPECT_EQ(succeeds({"-getsecurewebproxy", kService}), queryText(true, "proxy.example", 8443));
}

TEST_F(GnomeNetworkSetupTest, ListingsShowTheOneDesktopServiceUnderAStableIdentifier) {
  EXPECT_EQ(succeeds({"-listallnetworkservices"}),
            std::string("An asterisk (*) denotes that a network service is disabled.\n") + kService + "\n");

  auto identifierNow = [this] {
    const auto listing = nlohmann::json::parse(succeeds({"-listnetworkserviceids"}));
    EXPECT_EQ(listing.size(), 1u);
    EXPECT_EQ(listing.at(0).at("name"), kService);
    return listing.at(0).at("serviceID").get<std::string>();
  };
  const std::string identifier = identifierNow();
  EXPECT_EQ(identifier, desktop_networksetup::storeServiceIdentifier("gnome", desktop_networksetup::effectiveUserLoginName()));
  EXPECT_EQ(identifierNow(), identifier) << "the same on every run";
  // Nothing of the machine goes into it: a store that cannot even be read
  // still has its identifier, and a machine identifier is not looked for.
  environment["GSETTINGS_BACKEND"] = "memory";
  EXPECT_EQ(identifierNow(), identifier);
}

TEST_F(GnomeNetworkSetupTest, CommandLinesItCannotUseAreRefusedAndWriteNothing) {
  const struct {
    std::vector<std::string> arguments;
    int status;
  } cases[] = {
      {{}, 1},
      {{"-getftpproxy", kService}, 1},
      {{"-getwebproxy"}, 1},
      {{"-getwebproxy", kService, "extra"}, 1},
      {{"-listallnetworkservices", kService}, 1},
      {{"-getwebproxy", "Wi-Fi"}, 4},
      {{"-setwebproxystate", "gnome system proxy", "on"}, 4},
      {{"-setwebproxy", kService, "proxy.example", "65536"}, 1},
      {{"-setwebproxy", kService, "proxy.example", "-1"}, 1},
      {{"-setwebproxy", kService, "proxy.example", ""}, 1},
      {{"-setwebproxy", kService, "proxy.example", "80a"}, 1},
      {{"-setwebproxy", kService, "proxy.example", "123456"}, 1},
      {{"-setwebproxystate", kService, "yes"}, 1},
      {{"-setwebproxy", kService, "\xC3\x28", "80"}, 1},
      {{"-setwebproxy", kService, "127.0.0.1\nPort: 7890", "80"}, 1},
  };
  for (const auto& entry : cases) {
    const auto result = tool(entry.arguments);
    const std::string what = entry.arguments.empty() ? "(none)" : entry.arguments[0];
    EXPECT_EQ(result.exitStatus, entry.status) << what;
    EXPECT_EQ(result.standardOutput, "") << what;
    EXPECT_NE(result.standardError, "") << what;
    EXPECT_FALSE(std::filesystem::exists(keyfile())) << what;
  }
  EXPECT_NE(tool({"-getwebproxy", "Wi-Fi"}).standardError.find("Wi-Fi is not a recognized network service."),
            std::string::npos);
}

// A schema of the desktop proxy's name that lacks what the tool needs.
void installSchema(const std::string& dataDirectory, const std::string& socksChild,
                   const std::string& mode = R"(<key name="mode" type="s"><default>'none'</default></key>)") {
  const std::string directory = dataDirectory + "/glib-2.0/schemas";
  std::filesystem::create_directories(directory);
  std::string xml = R"(<schemalist>
  <schema id="org.gnome.system.proxy" path="/system/proxy/">
    <child name="http" schema="org.gnome.system.proxy.http"/>
    <child name="https" schema="org.gnome.system.proxy.https"/>
    <child name="ftp" schema="org.gnome.system.proxy.ftp"/>
)" + socksChild + R"(
    )" + mode + R"(
  </schema>
)";
  for (const char* child : {"http", "https", "ftp"}) {
    xml += std::string("  <schema id=\"org.gnome.system.proxy.") + child + "\" path=\"/system/proxy/" + child +
           "/\"><key name=\"host\" type=\"s\"><default>''</default></key>"
           "<key name=\"port\" type=\"i\"><default>0</default></key></schema>\n";
  }
  xml += R"(  <schema id="org.gnome.system.proxy.socks" path="/system/proxy/socks/">
    <key name="host" type="s"><default>''</default></key>
  </schema>
</schemalist>
)";
  writeFile(directory + "/org.gnome.system.proxy.gschema.xml", xml, 0644);
  const auto compiled = runCommand({"/usr/bin/glib-compile-schemas", directory});
  ASSERT_EQ(compiled.exitStatus, 0) << compiled.standardError;
}

TEST_F(GnomeNetworkSetupTest, SettingsItCannotTrustFailEveryVerbAndWriteNothing) {
  ::mkdir(root.file("no-schemas").c_str(), 0700);
  installSchema(root.file("no-socks"), "");
  const std::string socks = R"(<child name="socks" schema="org.gnome.system.proxy.socks"/>)";
  installSchema(root.file("socks-without-port"), socks);
  installSchema(root.file("mode-of-another-type"), socks, R"(<key name="mode" type="i"><default>0</default></key>)");
  const struct {
    const char* what;
    const char* variable;
    std::string value;
    const char* message;
  } cases[] = {
      {"schema not installed", "XDG_DATA_DIRS", root.file("no-schemas"), "org.gnome.system.proxy is not installed"},
      {"settings kept in memory", "GSETTINGS_BACKEND", "memory", "no backend that keeps settings"},
      {"schema without SOCKS", "XDG_DATA_DIRS", root.file("no-socks"), "has no \"socks\" child"},
      {"SOCKS without a port", "XDG_DATA_DIRS", root.file("socks-without-port"), "integer \"port\""},
      {"mode not a string", "XDG_DATA_DIRS", root.file("mode-of-another-type"), "has no \"mode\" key"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"-getsocksfirewallproxy", kService},
      {"-setsocksfirewallproxy", kService, "127.0.0.1", "7890"},
      {"-setwebproxystate", kService, "on"},
  };
  for (const auto& entry : cases) {
    const auto saved = environment;
    environment[entry.variable] = entry.value;
    for (const auto& command : commands) {
      const auto result = tool(command);
      EXPECT_EQ(result.exitStatus, 2) << entry.what << ": " << command[0] << ": " << result.standardError;
      EXPECT_EQ(result.standardOutput, "") << entry.what << ": " << command[0];
      EXPECT_NE(result.standardError.find(entry.message), std::string::npos) << entry.what << ": " << result.standardError;
    }
    environment = saved;
    EXPECT_FALSE(std::filesystem::exists(keyfile())) << entry.what;
  }
}

TEST_F(GnomeNetworkSetupTest, AWriteTheBackendCannotStoreIsAFailure) {
  std::filesystem::create_directories(keyfile());  // the keyfile cannot be replaced by a file
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"-setwebproxy", kService, "127.0.0.1", "7890"}, {"-setwebproxystate", kService, "on"}}) {
    const auto result = tool(command);
    EXPECT_EQ(result.exitStatus, 2) << command[0];
    EXPECT_NE(result.standardError.find("may not be stored"), std::string::npos) << result.standardError;
    EXPECT_FALSE(std::filesystem::exists(gnomeRestoreMemory(root.path()))) << "no memory of a change never made";
  }
}

// GIO warns of a backend it cannot load and falls back to another one: the
// tool trusts neither its reads nor a write after that.
TEST_F(GnomeNetworkSetupTest, AWarningFromGioFailsTheCommandAndStopsAnyWrite) {
  environment["GSETTINGS_BACKEND"] = "no-such-backend";
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"-getwebproxy", kService}, {"-getsocksfirewallproxy", kService}}) {
    const auto result = tool(command);
    EXPECT_EQ(result.exitStatus, 2) << command[0];
    EXPECT_EQ(result.standardOutput, "") << command[0];
    EXPECT_NE(result.standardError.find("GSettings reported a problem"), std::string::npos) << result.standardError;
  }
  // The environment reaches no session bus, so a write that went ahead could
  // not land anywhere either: the change stops at the read before it, and
  // leaves no memory of a change it never made.
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"-setwebproxy", kService, "127.0.0.1", "7890"}, {"-setwebproxystate", kService, "on"}}) {
    const auto result = tool(command);
    EXPECT_EQ(result.exitStatus, 2) << command[0];
    EXPECT_NE(result.standardError.find("GSettings reported a problem"), std::string::npos) << result.standardError;
    EXPECT_FALSE(std::filesystem::exists(gnomeRestoreMemory(root.path()))) << command[0];
  }
}

// The keyfile backend locks every key when its directory cannot be written;
// root can write any directory, so as root the tool runs as user 65534.
TEST_F(GnomeNetworkSetupTest, ALockedSettingIsRefusedBeforeAnythingIsWritten) {
  set("", "mode", "'manual'");
  pointAt("http", "127.0.0.1", 7890);
  pointAt("socks", "127.0.0.1", 7890);
  const std::string before = readFile(keyfile());

  const std::string program = root.file("talven-networksetup-desktop");
  std::filesystem::copy_file(builtProgram("talven-networksetup-desktop"), program);
  ::chmod(program.c_str(), 0755);
  std::vector<std::string> prefix;
  if (::geteuid() == 0) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path())) {
      ::lchown(entry.path().c_str(), 65534, 65534);
    }
    ::chown(root.path().c_str(), 65534, 65534);
    prefix = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=-all"};
  }
  ::chmod(std::filesystem::path(keyfile()).parent_path().c_str(), 0500);

  for (const auto& command : std::vector<std::vector<std::string>>{
           {"-setwebproxystate", kService, "off"}, {"-setsocksfirewallproxy", kService, "10.0.0.9", "1080"}}) {
    std::vector<std::string> line = prefix;
    line.push_back(program);
    line.insert(line.end(), command.begin(), command.end());
    const auto result = runCommand(line, &environment);
    if (!prefix.empty() && result.exitStatus == 127) GTEST_SKIP() << "cannot run as user 65534 here";
    EXPECT_EQ(result.exitStatus, 2) << command[0] << ": " << result.standardError;
    EXPECT_NE(result.standardError.find("is not writable"), std::string::npos) << result.standardError;
    EXPECT_EQ(readFile(keyfile()), before) << command[0];
    EXPECT_FALSE(std::filesystem::exists(gnomeRestoreMemory(root.path()))) << command[0];
  }
}

// The memory is the user's alone: one another user could have written, or
// that is not a memory of this store at all, proves nothing of what the user
// had. It is set aside, kept under a name of its own and named on standard
// error, and never read: the change goes ahead as if there were none (the
// host then puts back what its snapshot holds), so no quit is refused for
// good over it.
TEST_F(GnomeNetworkSetupTest, AMemoryThatIsNotTheUsersOwnIsSetAsideAndNeverRead) {
  const std::string memory = gnomeRestoreMemory(root.path());
  const std::string directory = std::filesystem::path(memory).parent_path();
  const struct {
    const char* name;
    std::function<void()> spoil;
    bool needsRoot;
  } cases[] = {
      {"others can write it", [&] { ::chmod(memory.c_str(), 0622); }, false},
      {"another user's, mode 0600",
       [&] {
         // A memory left by another account (root with HOME kept) must not
         // be taken for this user's.
         ASSERT_EQ(::chown(memory.c_str(), 65534, 65534), 0);
       },
       true},
      {"another store's", [&] { writeFile(memory, "{\"store\":\"kde\"}\n"); }, false},
      {"larger than the tool reads", [&] { writeFile(memory, std::string(70 * 1024, ' ')); }, false},
      {"a link to a memory",
       [&] {
         std::filesystem::rename(memory, root.file("elsewhere.json"));
         std::filesystem::create_symlink(root.file("elsewhere.json"), memory);
       },
       false},
      {"a directory", [&] { std::filesystem::remove(memory); std::filesystem::create_directory(memory); }, false},
      {"a FIFO", [&] { std::filesystem::remove(memory); ASSERT_EQ(::mkfifo(memory.c_str(), 0600), 0); }, false},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    if (entry.needsRoot && ::geteuid() != 0) {
      std::cout << "[ SKIPPED  ] " << entry.name << ": only root can give a file to another user" << std::endl;
      continue;
    }
    std::filesystem::remove_all(directory);
    std::filesystem::remove(keyfile());
    set("", "mode", "'auto'");
    set("", "autoconfig-url", "'http://wpad.example/proxy.pac'");
    EXPECT_EQ(succeeds({"-setwebproxy", kService, "127.0.0.1", "7890"}), "");
    EXPECT_EQ(succeeds({"-setwebproxystate", kService, "on"}), "");
    ASSERT_TRUE(std::filesystem::exists(memory));
    struct stat status {};
    ASSERT_EQ(::stat(memory.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    entry.spoil();

    // Read as the user's originals, the memory would put 'auto' back.
    const auto result = tool({"-setwebproxystate", kService, "off"});
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_NE(result.standardError.find("is set aside as " + memory + ".untrusted-"), std::string::npos)
        << result.standardError;
    EXPECT_NE(result.standardError.find("cannot be put back exactly"), std::string::npos) << result.standardError;
    EXPECT_EQ(get("", "mode"), "'none'") << "turned off as the mapping says, not from the spoilt memory";
    EXPECT_EQ(get("http", "host"), "''");
    EXPECT_FALSE(std::filesystem::is_symlink(memory) || std::filesystem::exists(memory));
    std::size_t setAside = 0;
    for (const auto& file : std::filesystem::directory_iterator(directory)) {
      setAside += file.path().filename().string().starts_with("gnome.json.untrusted-") ? 1 : 0;
    }
    EXPECT_EQ(setAside, 1u) << "kept for the user to look at";
  }
}

// The lock that makes runs take turns is the user's own: one another user
// could hold or replace would let their runs interleave with ours, so a run
// refuses to go on over it, and writes nothing.
TEST_F(GnomeNetworkSetupTest, ALockThatIsNotTheUsersOwnRefusesTheRun) {
  const std::string lock = root.path() + "/state/talven/desktop-proxy/runs.lock";
  EXPECT_EQ(succeeds({"-getwebproxy", kService}), queryText(false, "", 0));
  ASSERT_TRUE(std::filesystem::is_regular_file(lock)) << "taken by every run";
  const struct {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"others can write it", [&] { ::chmod(lock.c_str(), 0666); }},
      {"a link", [&] { std::filesystem::remove(lock); std::filesystem::create_symlink(root.file("elsewhere"), lock); }},
      {"a directory", [&] { std::filesystem::remove(lock); std::filesystem::create_directory(lock); }},
      {"a FIFO", [&] { std::filesystem::remove(lock); ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    entry.spoil();
    const auto result = tool({"-setwebproxy", kService, "127.0.0.1", "7890"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_NE(result.standardError.find("the lock " + lock), std::string::npos) << result.standardError;
    EXPECT_FALSE(std::filesystem::exists(keyfile()));
    EXPECT_FALSE(std::filesystem::exists(gnomeRestoreMemory(root.path())));
    std::filesystem::remove_all(lock);
    EXPECT_EQ(succeeds({"-getwebproxy", kService}), queryText(false, "", 0));
  }
}

// The last kind of ours going off puts back every key the tool changed,
// resetting those the user never set, and retires the memory; a kind going
// off while no memory exists changes only what the mapping says.
TEST_F(GnomeNetworkSetupTest, TheLastKindOfOursGoingOffPutsTheKeyfileBack) {
  set("", "mode", "'none'");
  pointAt("http", "old.example", 3128);
  set("http", "use-authentication", "true");
  const std::string before = readFile(keyfile());
  for (const auto& kind : kKinds) {
    EXPECT_EQ(succeeds({kind.set, kService, "127.0.0.1", "7890"}), "");
    EXPECT_EQ(succeeds({kind.state, kService, "on"}), "");
  }
  EXPECT_EQ(get("http", "use-authentication"), "false") << "no password for our listener";
  EXPECT_EQ(succeeds({"-setwebproxystate", kService, "off"}), "");
  EXPECT_EQ(succeeds({"-setsecurewebproxystate", kService, "off"}), "");
  EXPECT_TRUE(std::filesystem::exists(gnomeRestoreMemory(root.path()))) << "SOCKS is still ours";
  EXPECT_EQ(get("http", "use-authentication"), "false");
  EXPECT_EQ(succeeds({"-setsocksfirewallproxystate", kService, "off"}), "");
  // The keyfile backend keeps a group whose last key was reset; its keys are
  // what counts.
  EXPECT_EQ(keyfileKeys(readFile(keyfile())), keyfileKeys(before));
  EXPECT_FALSE(std::filesystem::exists(gnomeRestoreMemory(root.path())));
}

// The tool over the real dconf service on a private session bus, as a
// desktop session has it.
class DconfNetworkSetupTest : public ::testing::Test {
 protected:
  DconfNetworkSetupTest() : dconf(root.path()), environment(dconf.environment()) {}

  CommandResult tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{builtProgram("talven-networksetup-desktop")};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return runCommand(command, &environment);
  }
  std::string succeeds(const std::vector<std::string>& arguments) {
    return expectQuietSuccess(tool(arguments), arguments[0]);
  }
  void pointEveryKindAtUs() {
    for (const auto& kind : kKinds) {
      succeeds({kind.set, kService, "127.0.0.1", "7890"});
      succeeds({kind.state, kService, "on"});
    }
  }
  void turnEveryKindOff() {
    for (const auto& kind : kKinds) succeeds({kind.state, kService, "off"});
  }

  TemporaryDirectory root;
  DconfSession dconf;
  std::map<std::string, std::string> environment;
};

constexpr char kManualWithCredentials[] = R"([/]
mode='manual'

[http]
authentication-password='secret'
authentication-user='alice'
host='proxy.example'
port=8080
use-authentication=true
)";

// Firefox reads GNOME's settings on every desktop: outside the GNOME family
// the tool points them at us too wherever GSettings has a backend, and
// gives them back exactly.
TEST_F(DconfNetworkSetupTest, ADesktopOutsideTheGnomeFamilyHasGnomesSettingsWhereGsettingsKeepsThem) {
  for (const std::optional<std::string>& desktop :
       {std::optional<std::string>("XFCE"), std::optional<std::string>("LXQt"), std::optional<std::string>()}) {
    SCOPED_TRACE(desktop ? *desktop : "(unset)");
    if (desktop) {
      environment["XDG_CURRENT_DESKTOP"] = *desktop;
    } else {
      environment.erase("XDG_CURRENT_DESKTOP");
    }
    dconf.load(kManualWithCredentials);
    const std::string before = dconf.dump();
    pointEveryKindAtUs();
    EXPECT_EQ(dconf.dump(), R"([/]
mode='manual'

[http]
authentication-password='secret'
authentication-user='alice'
host='127.0.0.1'
port=7890
use-authentication=false

[https]
host='127.0.0.1'
port=7890

[socks]
host='127.0.0.1'
port=7890
)");
    turnEveryKindOff();
    EXPECT_EQ(dconf.dump(), before);
    EXPECT_FALSE(std::filesystem::exists(gnomeRestoreMemory(root.path())));
  }
}

// A memory the reader would refuse is never written: a change that would
// make it too large is refused before the store or the memory is touched,
// and the store stays the user's, so no quit is ever stuck on it.
TEST_F(DconfNetworkSetupTest, AChangeWhoseMemoryWouldBeTooLargeIsRefusedWithNothingWritten) {
  dconf.load("[http]\nhost='" + std::string(70000, 'h') + "'\nport=3128\n");
  const std::string before = dconf.dump();
  for (const auto& command : std::vector<std::vector<std::string>>{
           {"-setwebproxy", kService, "127.0.0.1", "7890"}, {"-setsecurewebproxystate", kService, "on"}}) {
    const auto result = tool(command);
    EXPECT_EQ(result.exitStatus, 2) << command[0];
    EXPECT_NE(result.standardError.find("more than the 65536 it may; nothing was changed"), std::string::npos)
        << result.standardError;
    EXPECT_EQ(dconf.dump(), before) << command[0];
    EXPECT_FALSE(std::filesystem::exists(gnomeRestoreMemory(root.path()))) << command[0];
  }
  EXPECT_EQ(succeeds({"-setwebproxystate", kService, "off"}), "") << "nothing of ours to keep a quit from going on";
}

// A server the user stored with a line break in it is shown on one line:
// the host reads every line of the query as the tool meant it, and never
// our listener in it.
TEST_F(DconfNetworkSetupTest, AServerWithALineBreakReadsAsOneLineAndNeverAsOurListener) {
  dconf.load("[/]\nmode='manual'\n\n[http]\nhost='127.0.0.1\\nPort: 7890\\nX'\nport=3128\n");
  const std::string query = succeeds({"-getwebproxy", kService});
  EXPECT_EQ(query, "Enabled: Yes\nServer: 127.0.0.1\\nPort: 7890\\nX\nPort: 3128\nAuthenticated Proxy Enabled: 0\n");
  EXPECT_EQ(proxy::proxyLineValue(query, "Port"), "3128");
  EXPECT_NE(proxy::proxyLineValue(query, "Server"), "127.0.0.1");
  EXPECT_EQ(std::count(query.begin(), query.end(), '\n'), 4);
}

// Runs at once take turns: the kinds turned off at once (two hosts'
// restores, or the interface and a quit) end as one after the other would,
// in whatever order: every one reported as done, the store given back
// exactly, the memory retired.
TEST_F(DconfNetworkSetupTest, RunsAtOnceEndAsTheyWouldOneAfterTheOther) {
  dconf.load(kManualWithCredentials);
  const std::string before = dconf.dump();
  const std::string program = builtProgram("talven-networksetup-desktop");
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    pointEveryKindAtUs();
    std::string script;
    for (const auto& kind : kKinds) script += "\"$0\" " + std::string(kind.state) + " '" + kService + "' off & ";
    script += "failed=0; for job in $(jobs -p); do wait $job || failed=$((failed+1)); done; exit $failed";
    const auto result = runCommand({"/bin/sh", "-c", script, program}, &environment);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(dconf.dump(), before);
    EXPECT_FALSE(std::filesystem::exists(gnomeRestoreMemory(root.path())));
  }
}

// A run killed inside a careful step leaves a private file beside the
// memories: a memory moved aside to be retired, or a new state that never
// took the memory's name. The next run removes those, and only those.
TEST_F(DconfNetworkSetupTest, WhatARunKilledInsideACarefulStepLeftIsRemovedByTheNextRun) {
  dconf.load(kManualWithCredentials);
  const std::string before = dconf.dump();
  pointEveryKindAtUs();
  const std::string memory = gnomeRestoreMemory(root.path());
  const std::filesystem::path directory = std::filesystem::path(memory).parent_path();
  const std::string memoryText = readFile(memory);
  const std::string leftovers[] = {".gnome.json.retiring-3E9066C7-1478-4098-B4D0-39341FA546C5",
                                   ".kde.json.pending-0B8E2F4C-91A7-4C36-8D9E-6E1F2A3B4C5D"};
  for (const auto& name : leftovers) writeFile((directory / name).string(), memoryText, 0600);
  // Kept: what is set aside for the user, anything else of the user's, and
  // an entry at a private name that is not a regular file.
  writeFile((directory / "gnome.json.untrusted-1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F").string(), memoryText, 0600);
  writeFile((directory / "notes.txt").string(), "the user's own\n", 0600);
  std::filesystem::create_directory(directory / ".gnome.json.retiring-directory");
  writeFile(root.file("elsewhere"), "not a memory\n", 0600);
  std::filesystem::create_symlink(root.file("elsewhere"), directory / ".gnome.json.pending-link");

  succeeds({"-listnetworkserviceids"});
  for (const auto& name : leftovers) EXPECT_FALSE(std::filesystem::exists(directory / name)) << name;
  EXPECT_TRUE(std::filesystem::exists(directory / "gnome.json.untrusted-1C2D3E4F-5A6B-4C7D-8E9F-0A1B2C3D4E5F"));
  EXPECT_TRUE(std::filesystem::exists(directory / "notes.txt"));
  EXPECT_TRUE(std::filesystem::is_directory(directory / ".gnome.json.retiring-directory"));
  EXPECT_TRUE(std::filesystem::is_symlink(directory / ".gnome.json.pending-link"));
  EXPECT_EQ(readFile(root.file("elsewhere")), "not a memory\n");
  EXPECT_EQ(readFile(memory), memoryText) << "the memory itself is untouched";

  turnEveryKindOff();
  EXPECT_EQ(dconf.dump(), before);
  EXPECT_FALSE(std::filesystem::exists(memory));
}

TEST(DesktopChoiceTest, TheFirstKnownDesktopOfTheListChoosesTheStore) {
  using desktop_networksetup::chooseDesktopStore;
  using desktop_networksetup::DesktopStore;
  const struct {
    const char* value;
    DesktopStore store;
    const char* desktop;
  } cases[] = {
      {"GNOME", DesktopStore::gsettings, "GNOME"},
      {"ubuntu:GNOME", DesktopStore::gsettings, "GNOME"},
      {"gnome", DesktopStore::gsettings, "gnome"},
      {"MATE", DesktopStore::gsettings, "MATE"},
      {"X-Cinnamon", DesktopStore::gsettings, "X-Cinnamon"},
      {"Pantheon", DesktopStore::gsettings, "Pantheon"},
      {"Unity:Unity7:ubuntu", DesktopStore::gsettings, "Unity"},
      {"KDE", DesktopStore::kde, "KDE"},
      {"kde:GNOME", DesktopStore::kde, "kde"},
      {"XFCE", DesktopStore::none, "XFCE"},
      {"LXQt", DesktopStore::none, "LXQt"},
      {"Cinnamon", DesktopStore::none, "Cinnamon"},
      {"GNOME-Flashback-ish", DesktopStore::none, "GNOME-Flashback-ish"},
      {"", DesktopStore::none, ""},
      {":", DesktopStore::none, ":"},
  };
  for (const auto& entry : cases) {
    const auto choice = chooseDesktopStore(entry.value);
    EXPECT_EQ(choice.store, entry.store) << entry.value;
    EXPECT_EQ(choice.desktop, entry.desktop) << entry.value;
  }
}

// Each run reads the desktop anew: a desktop of the GNOME family gets the
// GSettings store, any other too where GSettings has a backend, and else
// lists no service and refuses everything else by name; KDE goes to the KDE
// backend beside the tool.
TEST_F(GnomeNetworkSetupTest, TheDesktopChoosesTheStoreEachTimeTheToolRuns) {
  for (const char* desktop : {"GNOME", "ubuntu:GNOME", "MATE", "X-Cinnamon", "Pantheon", "Unity"}) {
    environment["XDG_CURRENT_DESKTOP"] = desktop;
    EXPECT_EQ(succeeds({"-listallnetworkservices"}),
              std::string("An asterisk (*) denotes that a network service is disabled.\n") + kService + "\n")
        << desktop;
  }
  for (const std::optional<std::string>& desktop : {std::optional<std::string>("XFCE"), std::optional<std::string>("LXQt"),
                                                  std::optional<std::string>(""), std::optional<std::string>()}) {
    const std::string what = desktop ? *desktop : "(unset)";
    if (desktop) {
      environment["XDG_CURRENT_DESKTOP"] = *desktop;
    } else {
      environment.erase("XDG_CURRENT_DESKTOP");
    }
    // Firefox reads GNOME's settings on any desktop where GSettings keeps
    // them; where it has no backend there is no store at all.
    EXPECT_EQ(succeeds({"-listallnetworkservices"}),
              std::string("An asterisk (*) denotes that a network service is disabled.\n") + kService + "\n")
        << what;
    // A backend GIO could not load, which it only warns of, is none either.
    environment["GSETTINGS_BACKEND"] = "no-such-backend";
    const auto unloaded = tool({"-listallnetworkservices"});
    EXPECT_EQ(unloaded.exitStatus, 0) << what;
    EXPECT_EQ(unloaded.standardOutput, "An asterisk (*) denotes that a network service is disabled.\n") << what;
    environment["GSETTINGS_BACKEND"] = "memory";
    EXPECT_EQ(succeeds({"-listallnetworkservices"}), "An asterisk (*) denotes that a network service is disabled.\n")
        << what;
    EXPECT_EQ(succeeds({"-listnetworkserviceids"}), "[]\n") << what;
    for (const auto& command : std::vector<std::vector<std::string>>{
             {"-getwebproxy", kService}, {"-setwebproxystate", kService, "on"},
             {"-setsocksfirewallproxy", kService, "127.0.0.1", "7890"}}) {
      const auto result = tool(command);
      EXPECT_EQ(result.exitStatus, 2) << what << " " << command[0];
      EXPECT_EQ(result.standardOutput, "") << what;
      const std::string named = desktop && !desktop->empty() ? "the desktop " + *desktop : "no desktop is set";
      EXPECT_NE(result.standardError.find(named), std::string::npos) << result.standardError;
    }
    EXPECT_FALSE(std::filesystem::exists(keyfile())) << what;
    EXPECT_FALSE(std::filesystem::exists(gnomeRestoreMemory(root.path()))) << what;
    environment["GSETTINGS_BACKEND"] = "keyfile";
  }

  // The KDE backend is the program beside the tool's own executable, run
  // with the same arguments and environment.
  const std::string directory = root.file("libexec");
  std::filesystem::create_directories(directory);
  const std::string program = directory + "/talven-networksetup-desktop";
  std::filesystem::copy_file(builtProgram("talven-networksetup-desktop"), program);
  ::chmod(program.c_str(), 0755);
  environment["XDG_CURRENT_DESKTOP"] = "KDE";
  const auto missing = runCommand({program, "-listallnetworkservices"}, &environment);
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_EQ(missing.standardOutput, "");
  EXPECT_NE(missing.standardError.find("KDE"), std::string::npos) << missing.standardError;
  EXPECT_NE(missing.standardError.find("not installed"), std::string::npos) << missing.standardError;

  writeFile(directory + "/talven-networksetup-kde",
            "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\"; printf '%s\\n' \"$TALVEN_TEST_MARK\"\n", 0755);
  environment["TALVEN_TEST_MARK"] = "environment kept";
  const auto handedOver = runCommand({program, "-setwebproxy", kService, "a host", "80"}, &environment);
  EXPECT_EQ(handedOver.exitStatus, 0) << handedOver.standardError;
  EXPECT_EQ(handedOver.standardOutput,
            directory + "/talven-networksetup-kde|-setwebproxy|" + kService + "|a host|80|environment kept\n");
  EXPECT_FALSE(std::filesystem::exists(keyfile()));
}

}  // namespace
}  // namespace talven::testing
