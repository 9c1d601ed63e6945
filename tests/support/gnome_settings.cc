#include "tests/support/gnome_settings.h"

#include <gtest/gtest.h>

#include "tests/support/host_sandbox.h"
#include "tests/support/test_support.h"

namespace talven::testing {

namespace {

constexpr const char kGsettings[] = "/usr/bin/gsettings";

}  // namespace

void addGnomeSettingsEnvironment(std::map<std::string, std::string>& environment, const std::string& root) {
  environment["GSETTINGS_BACKEND"] = "keyfile";
  environment["XDG_CONFIG_HOME"] = root + "/config";
  environment["TALVEN_GNOME_NETWORKSETUP_MACHINE_ID_FILES"] = root + "/machine-id";
  writeFile(root + "/machine-id", "0123456789abcdef0123456789abcdef\n", 0644);
}

std::string gnomeSettingsKeyfile(const std::string& root) { return root + "/config/glib-2.0/settings/keyfile"; }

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
