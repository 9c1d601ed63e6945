#include "tools/gnome_networksetup/gnome_proxy_settings.h"

namespace talven::gnome_networksetup {

namespace {

std::size_t indexOf(ProxyChild child) { return static_cast<std::size_t>(child); }

bool endpointIsConfigured(const ProxyEndpoint& endpoint) { return !endpoint.host.empty() && endpoint.port != 0; }

}  // namespace

ProxyChild childOf(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::web:
      return ProxyChild::http;
    case ProxyKind::secureWeb:
      return ProxyChild::https;
    case ProxyKind::socks:
      return ProxyChild::socks;
  }
  return ProxyChild::http;
}

bool GnomeProxyChange::empty() const {
  if (mode) return false;
  for (std::size_t index = 0; index < kProxyChildCount; ++index) {
    if (hosts[index] || ports[index]) return false;
  }
  return true;
}

bool endpointIsInUse(const GnomeProxySettings& settings, ProxyChild child) {
  return settings.mode == "manual" && endpointIsConfigured(settings.endpoint(child));
}

std::string proxyQueryText(const GnomeProxySettings& settings, ProxyKind kind) {
  const ProxyChild child = childOf(kind);
  const ProxyEndpoint& endpoint = settings.endpoint(child);
  const bool authenticated = child == ProxyChild::http && settings.httpUsesAuthentication;
  std::string text;
  text += std::string("Enabled: ") + (endpointIsInUse(settings, child) ? "Yes" : "No") + "\n";
  text += "Server: " + endpoint.host + "\n";
  text += "Port: " + std::to_string(endpoint.port) + "\n";
  text += std::string("Authenticated Proxy Enabled: ") + (authenticated ? "1" : "0") + "\n";
  return text;
}

GnomeProxyChange addressChange(const GnomeProxySettings& settings, ProxyKind kind, const std::string& host, int port) {
  const std::size_t index = indexOf(childOf(kind));
  GnomeProxyChange change;
  if (settings.endpoints[index].host != host) change.hosts[index] = host;
  if (settings.endpoints[index].port != port) change.ports[index] = port;
  return change;
}

GnomeProxyChange stateChange(const GnomeProxySettings& settings, ProxyKind kind, bool on) {
  GnomeProxyChange change;
  if (on) {
    if (settings.mode != "manual") change.mode = "manual";
    return change;
  }
  const std::size_t index = indexOf(childOf(kind));
  if (!settings.endpoints[index].host.empty()) change.hosts[index] = "";
  if (settings.mode != "manual") return change;
  for (std::size_t other = 0; other < kProxyChildCount; ++other) {
    if (other != index && endpointIsConfigured(settings.endpoints[other])) return change;
  }
  change.mode = "none";
  return change;
}

}  // namespace talven::gnome_networksetup
