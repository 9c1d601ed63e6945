// GNOME's proxy settings in a test's own sandbox: the keyfile backend of
// GSettings under a private XDG_CONFIG_HOME, the installed schema, and the
// real gsettings command to set and read them.
#pragma once

#include <map>
#include <string>

namespace talven::testing {

inline constexpr const char kDesktopProxyService[] = "GNOME System Proxy";

// The variables that keep GSettings, and the GNOME tool's machine identifier,
// inside `root`; added to `environment`.
void addGnomeSettingsEnvironment(std::map<std::string, std::string>& environment, const std::string& root);

// The keyfile those settings live in.
std::string gnomeSettingsKeyfile(const std::string& root);

// `gsettings get SCHEMA KEY` in the environment: the value in GVariant text
// ("'manual'", "7890"), without its line feed. Fails the test when gsettings does.
std::string gsettingsGet(const std::map<std::string, std::string>& environment, const std::string& schema,
                         const std::string& key);
// `gsettings set SCHEMA KEY VALUE`, VALUE in GVariant text.
void gsettingsSet(const std::map<std::string, std::string>& environment, const std::string& schema,
                  const std::string& key, const std::string& value);

}  // namespace talven::testing
