// The desktop's system proxy as GSettings holds it, and how the network
// settings tool's proxy kinds map onto it. Pure values and decisions; the
// GSettings I/O is in gsettings_proxy_store.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace talven::gnome_networksetup {

// The one network service the tool shows: the desktop's system proxy.
inline constexpr const char kDesktopProxyServiceName[] = "GNOME System Proxy";

// The children of "org.gnome.system.proxy", each with its "host" and "port".
// "ftp" is no kind of ours, but a host there keeps "mode" manual.
enum class ProxyChild : std::size_t { http, https, ftp, socks };
inline constexpr std::size_t kProxyChildCount = 4;
inline constexpr std::array<const char*, kProxyChildCount> kProxyChildNames = {"http", "https", "ftp", "socks"};

// The three kinds of proxy the host reads and writes.
enum class ProxyKind { web, secureWeb, socks };

ProxyChild childOf(ProxyKind kind);

struct ProxyEndpoint {
  std::string host;
  int port = 0;
};

struct GnomeProxySettings {
  std::string mode = "none";  // "none", "manual" or "auto"
  std::array<ProxyEndpoint, kProxyChildCount> endpoints;
  bool httpUsesAuthentication = false;

  const ProxyEndpoint& endpoint(ProxyChild child) const { return endpoints[static_cast<std::size_t>(child)]; }
};

// What a command writes: only the keys whose value it changes.
struct GnomeProxyChange {
  std::optional<std::string> mode;
  std::array<std::optional<std::string>, kProxyChildCount> hosts;
  std::array<std::optional<int>, kProxyChildCount> ports;

  bool empty() const;
};

// GNOME uses a child's proxy only in manual mode and only when its host is
// not empty and its port is not 0. Automatic mode (a PAC address) therefore
// reads as every kind disabled.
bool endpointIsInUse(const GnomeProxySettings& settings, ProxyChild child);

// The query output the host parses: Enabled, Server, Port, one a line, then
// the authentication line of the same shape.
std::string proxyQueryText(const GnomeProxySettings& settings, ProxyKind kind);

// Setting a kind's proxy writes its host and port and nothing else.
GnomeProxyChange addressChange(const GnomeProxySettings& settings, ProxyKind kind, const std::string& host, int port);

// Turning a kind on selects manual mode. GNOME has no switch per kind, so
// turning one off clears its host, and leaves manual mode for "none" once no
// child has a proxy left in it; automatic mode is left as it is.
GnomeProxyChange stateChange(const GnomeProxySettings& settings, ProxyKind kind, bool on);

}  // namespace talven::gnome_networksetup
