#include "tests/support/gnome_settings.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <sstream>

#include "platform/file_system.h"
#include "tests/support/child_process.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/test_support.h"

namespace talven::testing {

namespace {

constexpr const char kGsettings[] = "/usr/bin/gsettings";
constexpr const char kDconf[] = "/usr/bin/dconf";
constexpr const char kDbusDaemon[] = "/usr/bin/dbus-daemon";

// Variables by which a client could take another desktop, or another
// user's bus, for this one.
constexpr const char* kOtherDesktopVariables[] = {"GSETTINGS_BACKEND", "DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID",
                                                  "KDE_FULL_SESSION", "KDE_SESSION_VERSION", "XDG_SESSION_DESKTOP"};

}  // namespace

void addGnomeSettingsEnvironment(std::map<std::string, std::string>& environment, const std::string& root) {
  environment["GSETTINGS_BACKEND"] = "keyfile";
  environment["XDG_CONFIG_HOME"] = root + "/config";
  environment["XDG_STATE_HOME"] = root + "/state";
  environment["XDG_CURRENT_DESKTOP"] = "GNOME";
}

std::string gnomeSettingsKeyfile(const std::string& root) { return root + "/config/glib-2.0/settings/keyfile"; }

std::vector<std::string> keyfileKeys(const std::string& text) {
  std::vector<std::string> keys;
  std::string group;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("[")) {
      group = line;
    } else if (!line.empty()) {
      keys.push_back(group + line);
    }
  }
  return keys;
}

std::string gnomeRestoreMemory(const std::string& root) { return root + "/state/talven/desktop-proxy/gnome.json"; }

DconfSession::DconfSession(const std::string& root, const std::string& runtimeDirectory)
    : root_(root), runtime_(runtimeDirectory.empty() ? root + "/dconf-runtime" : runtimeDirectory) {
  const std::string& runtime = runtime_;
  ::mkdir(runtime.c_str(), 0700);
  ::mkdir((root + "/dconf-home").c_str(), 0700);
  const std::string socket = root + "/session-bus";
  address_ = "unix:path=" + socket;
  // dconf-service, started by the bus, takes the bus's environment: its
  // database goes below the sandbox's XDG_CONFIG_HOME.
  ChildOptions bus;
  bus.executable = kDbusDaemon;
  bus.arguments = {"--session", "--nofork", "--nopidfile", "--address=" + address_};
  bus.environment = std::vector<std::string>{"HOME=" + root + "/dconf-home", "XDG_CONFIG_HOME=" + root + "/config",
                                             "XDG_RUNTIME_DIR=" + runtime, "PATH=/usr/bin:/bin"};
  bus_ = std::make_unique<ChildProcess>(bus);
  EXPECT_TRUE(waitUntil([&] { return platform::pathEntryExists(socket); })) << "the session bus did not come up";
}

DconfSession::~DconfSession() = default;

void DconfSession::addEnvironment(std::map<std::string, std::string>& environment) const {
  for (const char* name : kOtherDesktopVariables) environment.erase(name);
  environment["DBUS_SESSION_BUS_ADDRESS"] = address_;
  environment["XDG_CONFIG_HOME"] = root_ + "/config";
  environment["XDG_RUNTIME_DIR"] = runtime_;
  environment["XDG_STATE_HOME"] = root_ + "/state";
  environment["XDG_CURRENT_DESKTOP"] = "GNOME";
}

std::map<std::string, std::string> DconfSession::environment() const {
  std::map<std::string, std::string> environment = {{"HOME", root_ + "/dconf-home"}, {"PATH", "/usr/bin:/bin"}};
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment[name] = value;
  }
  addEnvironment(environment);
  return environment;
}

std::string DconfSession::dump() const {
  const auto environment = this->environment();
  const auto result = runCommand({kDconf, "dump", "/system/proxy/"}, &environment);
  EXPECT_EQ(result.exitStatus, 0) << "dconf dump: " << result.standardError;
  return result.standardOutput;
}

void DconfSession::load(const std::string& keys) const {
  const std::string file = root_ + "/dconf-load";
  writeFile(file, keys);
  const auto environment = this->environment();
  const auto result = runCommand({"/bin/sh", "-c", std::string(kDconf) + " load /system/proxy/ < \"$0\"", file},
                                 &environment);
  EXPECT_EQ(result.exitStatus, 0) << "dconf load: " << result.standardError;
}

std::string gsettingsGet(const std::map<std::string, std::string>& environment, const std::string& schema,
                         const std::string& key) {
  const auto result = runCommand({kGsettings, "get", schema, key}, &environment);
  EXPECT_EQ(result.exitStatus, 0) << "gsettings get " << schema << " " << key << ": " << result.standardError;
  std::string value = result.standardOutput;
  if (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

void gsettingsSet(const std::map<std::string, std::string>& environment, const std::string& schema,
                  const std::string& key, const std::string& value) {
  const auto result = runCommand({kGsettings, "set", schema, key, value}, &environment);
  EXPECT_EQ(result.exitStatus, 0) << "gsettings set " << schema << " " << key << " " << value << ": "
                                  << result.standardError;
}

}  // namespace talven::testing
