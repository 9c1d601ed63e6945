// KDE Plasma's system proxy ("Proxy Settings" in kioslaverc) as the network
// settings tool's three kinds: which entries KDE programs use, and what each
// verb writes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/desktop_networksetup/desktop_choice.h"
#include "tools/desktop_networksetup/proxy_store.h"

namespace talven::desktop_networksetup {

inline constexpr char kKdeProxySettingsFile[] = "kioslaverc";
inline constexpr char kKdeProxySettingsGroup[] = "Proxy Settings";

inline constexpr char kKdeProxyTypeKey[] = "ProxyType";
inline constexpr char kKdeHttpProxyKey[] = "httpProxy";
inline constexpr char kKdeHttpsProxyKey[] = "httpsProxy";
inline constexpr char kKdeSocksProxyKey[] = "socksProxy";
inline constexpr char kKdeFtpProxyKey[] = "ftpProxy";
inline constexpr char kKdeReversedExceptionKey[] = "ReversedException";

// The values of ProxyType. Only manual has per-scheme entries that name
// proxies; under environment they name environment variables instead.
enum class KdeProxyType { none = 0, manual = 1, configScript = 2, discovered = 3, environment = 4 };

// A proxy entry's address as KDE writes it: "scheme://host port".
struct KdeProxyAddress {
  std::string host;  // without the brackets of an IPv6 literal
  int port = 0;      // 0 when the entry names none
};

// ProxyType as KDE reads it: a missing or unreadable value is none.
KdeProxyType kdeProxyType(const KeyValues& current);

// The entry's key of a kind.
std::string kdeProxyKey(ProxyKind kind);

// "http://host port" (and "socks://" for SOCKS); an IPv6 literal in brackets.
std::string kdeProxyEntry(ProxyKind kind, const std::string& host, int port);

// An entry's address: the scheme is optional, and the port follows the host
// after a space (KDE's own form) or a colon.
KdeProxyAddress parseKdeProxyEntry(const std::string& entry);

class KdeProxyModel : public ProxyModel {
 public:
  std::vector<std::string> managedKeys() const override;
  // ProxyType, and ReversedException, which turns the entries' meaning around.
  std::vector<std::string> addressKeys(ProxyKind kind) const override { return {kdeProxyKey(kind)}; }
  std::vector<std::string> modeKeys() const override { return {kKdeProxyTypeKey, kKdeReversedExceptionKey}; }
  // ReversedException.
  std::vector<std::string> safeguardKeys() const override { return {kKdeReversedExceptionKey}; }
  // Only manual ProxyType with an entry for the kind: a script, discovery
  // and the environment decide per address, beyond what the tool can say.
  bool kindInUse(const KeyValues& current, ProxyKind kind) const override;
  std::string queryText(const KeyValues& current, ProxyKind kind) const override;
  KeyValues addressChange(const KeyValues& current, ProxyKind kind, const std::string& host,
                          int port) const override;
  // On: ProxyType manual. Leaving another type clears the other entries,
  // which the user kept there unused (or which name environment variables),
  // so that only the kinds set through the tool are in use; a reversed
  // exception list would send only the listed hosts through the proxy, so
  // it is dropped. Off: only a kind in use changes; its entry goes, and the
  // last one gone leaves ProxyType none.
  KeyValues stateChange(const KeyValues& current, ProxyKind kind, bool on) const override;
};

}  // namespace talven::desktop_networksetup
