// What every desktop's proxy store offers the network settings tool: named
// keys holding text, read and written as one set, and the pure mapping of the
// tool's proxy kinds onto those keys. The command line, and the memory of
// what a change replaced so a quit can put it back, are built once over these.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace talven::desktop_networksetup {

// A store's keys and their values as text. No value means the key is not set
// by the user: absent from the file (KDE), or at its default (GSettings).
using KeyValues = std::map<std::string, std::optional<std::string>>;

// A store that cannot be read or written, or refuses a change; the tool prints
// the message on standard error and exits with a non-zero status.
class SettingsUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The three kinds of proxy the host reads and writes.
enum class ProxyKind { web, secureWeb, socks };

// One desktop's proxy keys and what the tool's verbs mean over them. Pure:
// every function reads only its arguments.
class ProxyModel {
 public:
  virtual ~ProxyModel() = default;

  // Every key that any change of the tool may write, so all of them can be
  // remembered before the first change and put back afterwards.
  virtual std::vector<std::string> managedKeys() const = 0;

  // Every key the other functions read: the managed keys, and any the
  // mapping only looks at (GNOME's FTP proxy keeps manual mode).
  virtual std::vector<std::string> observedKeys() const { return managedKeys(); }

  // The managed keys that decide whether the kinds' entries are used at all
  // (GNOME's mode, KDE's ProxyType), which a store given back leaves as they
  // are while the user has a proxy of their own in use.
  virtual std::vector<std::string> modeKeys() const = 0;

  // The managed keys a change writes only to keep what the user set for
  // their own proxy away from the tool's listener (GNOME's authentication,
  // KDE's reversed exception list). A change that points a kind back at the
  // user's own proxy, as a restore does, leaves them as they are.
  virtual std::vector<std::string> safeguardKeys() const = 0;

  // The keys that hold the kind's address.
  virtual std::vector<std::string> addressKeys(ProxyKind kind) const = 0;

  // Whether the desktop's programs use the kind's proxy.
  virtual bool kindInUse(const KeyValues& current, ProxyKind kind) const = 0;

  // The query output: Enabled, Server, Port, Authenticated Proxy Enabled.
  virtual std::string queryText(const KeyValues& current, ProxyKind kind) const = 0;

  // The keys to write to set a kind's address, and to turn it on or off; only
  // keys whose value changes.
  virtual KeyValues addressChange(const KeyValues& current, ProxyKind kind, const std::string& host,
                                  int port) const = 0;
  virtual KeyValues stateChange(const KeyValues& current, ProxyKind kind, bool on) const = 0;
};

// One desktop's store of proxy settings.
class ProxyStore {
 public:
  virtual ~ProxyStore() = default;

  // The current values of `keys`; throws SettingsUnavailable.
  virtual KeyValues read(const std::vector<std::string>& keys) const = 0;

  // Writes every key of `change` (no value: unset it) as one set and waits
  // until it is stored. Refuses before writing anything when a key cannot be
  // written (locked, immutable, no backend that keeps it). Throws
  // SettingsUnavailable.
  virtual void write(const KeyValues& change) = 0;
};

}  // namespace talven::desktop_networksetup
