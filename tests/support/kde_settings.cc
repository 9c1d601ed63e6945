#include "tests/support/kde_settings.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/host_sandbox.h"
#include "tests/support/test_support.h"

namespace talven::testing {
namespace {

constexpr const char kGroup[] = "Proxy Settings";

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

void addKdeSettingsEnvironment(std::map<std::string, std::string>& environment, const std::string& root) {
  std::filesystem::create_directories(root + "/config");
  std::filesystem::create_directories(root + "/system");
  for (const char* name : {"DESKTOP_SESSION", "GNOME_DESKTOP_SESSION_ID", "XDG_SESSION_DESKTOP"}) {
    environment.erase(name);
  }
  // The tool changes GNOME's settings on KDE too (Firefox reads them there):
  // GSettings' keyfile backend keeps them in the sandbox.
  environment["GSETTINGS_BACKEND"] = "keyfile";
  environment["XDG_CONFIG_HOME"] = root + "/config";
  environment["XDG_STATE_HOME"] = root + "/state";
  environment["XDG_CONFIG_DIRS"] = root + "/system";
  environment["XDG_CURRENT_DESKTOP"] = "KDE";
  // libproxy 0.4 takes the KDE settings only in a session that says it is
  // a full KDE one; the version is Plasma 5's.
  environment["KDE_FULL_SESSION"] = "true";
  environment["KDE_SESSION_VERSION"] = std::string(1, '5');  // not = "5": GCC 12's -Wrestrict misfires on it
}

std::string userKioslaverc(const std::string& root) { return root + "/config/kioslaverc"; }
std::string systemKioslaverc(const std::string& root) { return root + "/system/kioslaverc"; }
std::string kdeRestoreMemory(const std::string& root) { return root + "/state/talven/desktop-proxy/kde.json"; }

std::string kreadconfig(const std::map<std::string, std::string>& environment, const std::string& key) {
  const auto result = runCommand(
      {"/usr/bin/kreadconfig5", "--file", "kioslaverc", "--group", kGroup, "--key", key, "--default", kKdeAbsentEntry},
      &environment);
  EXPECT_EQ(result.exitStatus, 0) << "kreadconfig5 " << key << ": " << result.standardError;
  return firstLine(result.standardOutput);
}

void kwriteconfig(const std::map<std::string, std::string>& environment, const std::string& key,
                  const std::optional<std::string>& value) {
  std::vector<std::string> command{"/usr/bin/kwriteconfig5", "--file", "kioslaverc", "--group", kGroup, "--key", key};
  if (value) {
    command.push_back(*value);
  } else {
    command.push_back("--delete");
  }
  const auto result = runCommand(command, &environment);
  EXPECT_EQ(result.exitStatus, 0) << "kwriteconfig5 " << key << ": " << result.standardError;
}

std::string kdeProxySettingsSeen(const std::map<std::string, std::string>& environment) {
  std::string seen;
  for (const char* key : {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "ftpProxy", "NoProxyFor",
                          "Proxy Config Script", "ReversedException"}) {
    seen += std::string(key) + "=" + kreadconfig(environment, key) + "\n";
  }
  return seen;
}

std::string libproxyAnswer(const std::map<std::string, std::string>& environment, const std::string& url) {
  const auto result = runCommand({"/usr/bin/proxy", url}, &environment);
  EXPECT_EQ(result.exitStatus, 0) << "proxy " << url << ": " << result.standardError;
  return firstLine(result.standardOutput);
}

}  // namespace talven::testing
