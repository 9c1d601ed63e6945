// KDE Plasma's proxy settings in a test's own sandbox: the user's kioslaverc
// under a private XDG_CONFIG_HOME, a system-wide copy under a private
// XDG_CONFIG_DIRS, the session variables that make KDE's readers take them
// up, and those readers themselves: kreadconfig5 and libproxy's `proxy`.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace talven::testing {

inline constexpr const char kKdeDesktopProxyService[] = "KDE System Proxy";
// What kreadconfig5 prints for a key that no file sets.
inline constexpr const char kKdeAbsentEntry[] = "(absent)";

// XDG_CONFIG_HOME, XDG_CONFIG_DIRS and the desktop tool's XDG_STATE_HOME
// inside `root`, GSettings' keyfile backend below that XDG_CONFIG_HOME, and a
// KDE Plasma 5 session as libproxy's KDE module
// recognises one, without another desktop's variables; added to `environment`.
void addKdeSettingsEnvironment(std::map<std::string, std::string>& environment, const std::string& root);

// The user's file, and the system-wide one an administrator would keep.
std::string userKioslaverc(const std::string& root);
std::string systemKioslaverc(const std::string& root);
// Where the desktop tool keeps its memory of the KDE store under `root`.
std::string kdeRestoreMemory(const std::string& root);

// `kreadconfig5` of a key of "Proxy Settings": its value without the line
// feed, or kKdeAbsentEntry. Fails the test when kreadconfig5 does.
std::string kreadconfig(const std::map<std::string, std::string>& environment, const std::string& key);
// `kwriteconfig5` of a key of "Proxy Settings"; no value deletes it.
void kwriteconfig(const std::map<std::string, std::string>& environment, const std::string& key,
                  const std::optional<std::string>& value);
// Every proxy key of "Proxy Settings" as kreadconfig5 reads it, one
// "key=value" a line: what the user's KDE programs see.
std::string kdeProxySettingsSeen(const std::map<std::string, std::string>& environment);

// What libproxy's `proxy` command answers for `url`: its first proxy, as
// "http://host:port" or "direct://".
std::string libproxyAnswer(const std::map<std::string, std::string>& environment, const std::string& url);

}  // namespace talven::testing
