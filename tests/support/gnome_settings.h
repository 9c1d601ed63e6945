// GNOME's proxy settings in a test's own sandbox, and the real programs that
// set and read them: either GSettings' keyfile backend under a private
// XDG_CONFIG_HOME, or the real dconf service behind a private session bus.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace talven::testing {

class ChildProcess;

inline constexpr const char kDesktopProxyService[] = "GNOME System Proxy";

// The variables that keep GSettings (keyfile backend) and the desktop tool's
// memory inside `root`, on a GNOME desktop; added to `environment`.
void addGnomeSettingsEnvironment(std::map<std::string, std::string>& environment, const std::string& root);

// The keyfile those settings live in.
std::string gnomeSettingsKeyfile(const std::string& root);

// The keys of a keyfile's text, one "[group]key=value" each: what the
// keyfile backend holds, without the group headers it keeps once their last
// key is reset.
std::vector<std::string> keyfileKeys(const std::string& text);

// Where the desktop tool keeps its memory of the GNOME store under `root`.
std::string gnomeRestoreMemory(const std::string& root);

// A private session bus (dbus-daemon) whose activation starts the real
// dconf-service, with HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR of the
// sandbox `root`, so nothing of the machine's user is read or written. The
// bus and the service it started end with it.
class DconfSession {
 public:
  // `runtimeDirectory` is the one the clients use too (a host sandbox's);
  // empty: one of its own below `root`. Fails the test when the bus does not
  // come up.
  explicit DconfSession(const std::string& root, const std::string& runtimeDirectory = "");
  ~DconfSession();
  DconfSession(const DconfSession&) = delete;
  DconfSession& operator=(const DconfSession&) = delete;

  // The bus, the sandbox's directories and GNOME as the desktop, with the
  // keyfile backend and every other desktop's variables taken out.
  void addEnvironment(std::map<std::string, std::string>& environment) const;
  std::map<std::string, std::string> environment() const;

  // `dconf dump /system/proxy/`: the store as the desktop keeps it.
  std::string dump() const;
  // `dconf load /system/proxy/` of `keys` (dump format): a start state.
  void load(const std::string& keys) const;

 private:
  std::string root_;
  std::string runtime_;
  std::string address_;
  std::unique_ptr<ChildProcess> bus_;
};

// `gsettings get SCHEMA KEY` in the environment: the value in GVariant text
// ("'manual'", "7890"), without its line feed. Fails the test when gsettings does.
std::string gsettingsGet(const std::map<std::string, std::string>& environment, const std::string& schema,
                         const std::string& key);
// `gsettings set SCHEMA KEY VALUE`, VALUE in GVariant text.
void gsettingsSet(const std::map<std::string, std::string>& environment, const std::string& schema,
                  const std::string& key, const std::string& value);

}  // namespace talven::testing
