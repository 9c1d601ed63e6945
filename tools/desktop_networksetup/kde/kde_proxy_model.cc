#include "tools/desktop_networksetup/kde/kde_proxy_model.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "tools/desktop_networksetup/printable_value.h"

namespace talven::desktop_networksetup {
namespace {

constexpr ProxyKind kKinds[] = {ProxyKind::web, ProxyKind::secureWeb, ProxyKind::socks};

std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string valueOf(const KeyValues& values, const std::string& key) {
  const auto found = values.find(key);
  return found != values.end() && found->second ? *found->second : std::string();
}

// An entry that names something; an empty or blank one names nothing.
bool hasEntry(const KeyValues& values, const std::string& key) { return !trimmed(valueOf(values, key)).empty(); }

std::optional<int> decimal(const std::string& text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// KConfig's own reading of a Boolean entry.
bool isTrue(const std::string& text) {
  std::string lower = trimmed(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "true" || lower == "on" || lower == "yes" || lower == "1";
}

std::string portText(const std::string& text) {
  const auto port = decimal(text);
  return port && *port > 0 && *port <= 65535 ? text : std::string();
}

}  // namespace

KdeProxyType kdeProxyType(const KeyValues& current) {
  const auto value = decimal(trimmed(valueOf(current, kKdeProxyTypeKey)));
  if (!value || *value < 0 || *value > static_cast<int>(KdeProxyType::environment)) return KdeProxyType::none;
  return static_cast<KdeProxyType>(*value);
}

std::string kdeProxyKey(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::web:
      return kKdeHttpProxyKey;
    case ProxyKind::secureWeb:
      return kKdeHttpsProxyKey;
    case ProxyKind::socks:
      return kKdeSocksProxyKey;
  }
  return kKdeHttpProxyKey;
}

std::string kdeProxyEntry(ProxyKind kind, const std::string& host, int port) {
  // A secure web proxy is an HTTP proxy that tunnels; only SOCKS speaks
  // another protocol to the proxy itself.
  const std::string scheme = kind == ProxyKind::socks ? "socks://" : "http://";
  if (host.find_first_of(" \t") != std::string::npos) {
    throw SettingsUnavailable("KDE's proxy settings cannot hold a server name with a blank in it");
  }
  const bool literalIpv6 = host.find(':') != std::string::npos && host.front() != '[';
  return scheme + (literalIpv6 ? "[" + host + "]" : host) + " " + std::to_string(port);
}

KdeProxyAddress parseKdeProxyEntry(const std::string& entry) {
  std::string rest = trimmed(entry);
  if (const auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  std::string host = rest;
  std::string port;
  if (const auto space = rest.find_last_of(" \t"); space != std::string::npos) {
    host = trimmed(rest.substr(0, space));
    port = portText(rest.substr(space + 1));
  } else if (const auto colon = rest.rfind(':');
             colon != std::string::npos &&
             (rest.front() == '[' ? rest.rfind(']') + 1 == colon : rest.find(':') == colon)) {
    if (!portText(rest.substr(colon + 1)).empty()) {
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {host, port.empty() ? 0 : *decimal(port)};
}

std::vector<std::string> KdeProxyModel::managedKeys() const {
  return {kKdeProxyTypeKey, kKdeHttpProxyKey,        kKdeHttpsProxyKey,
          kKdeSocksProxyKey, kKdeFtpProxyKey, kKdeReversedExceptionKey};
}

bool KdeProxyModel::kindInUse(const KeyValues& current, ProxyKind kind) const {
  return kdeProxyType(current) == KdeProxyType::manual && hasEntry(current, kdeProxyKey(kind));
}

std::string KdeProxyModel::queryText(const KeyValues& current, ProxyKind kind) const {
  // Under the environment type the entries name variables, not addresses.
  const KdeProxyAddress address = kdeProxyType(current) == KdeProxyType::environment
                                      ? KdeProxyAddress{}
                                      : parseKdeProxyEntry(valueOf(current, kdeProxyKey(kind)));
  // KDE keeps no proxy credentials in these settings.
  return std::string("Enabled: ") + (kindInUse(current, kind) ? "Yes" : "No") + "\nServer: " + printableValue(address.host) +
         "\nPort: " + std::to_string(address.port) + "\nAuthenticated Proxy Enabled: 0\n";
}

KeyValues KdeProxyModel::addressChange(const KeyValues& current, ProxyKind kind, const std::string& host,
                                       int port) const {
  const std::string key = kdeProxyKey(kind);
  const std::string entry = kdeProxyEntry(kind, host, port);
  const auto found = current.find(key);
  if (found != current.end() && found->second == entry) return {};
  return {{key, entry}};
}

KeyValues KdeProxyModel::stateChange(const KeyValues& current, ProxyKind kind, bool on) const {
  KeyValues change;
  const auto unset = [&](const std::string& key) {
    const auto found = current.find(key);
    if (found != current.end() && found->second) change[key] = std::nullopt;
  };
  if (on) {
    if (kdeProxyType(current) != KdeProxyType::manual) {
      change[kKdeProxyTypeKey] = std::to_string(static_cast<int>(KdeProxyType::manual));
      for (const ProxyKind other : kKinds) {
        if (other != kind) unset(kdeProxyKey(other));
      }
      unset(kKdeFtpProxyKey);
    }
    if (isTrue(valueOf(current, kKdeReversedExceptionKey))) unset(kKdeReversedExceptionKey);
    return change;
  }
  if (!kindInUse(current, kind)) return change;
  unset(kdeProxyKey(kind));
  bool anyLeft = hasEntry(current, kKdeFtpProxyKey);
  for (const ProxyKind other : kKinds) anyLeft = anyLeft || (other != kind && hasEntry(current, kdeProxyKey(other)));
  if (!anyLeft) change[kKdeProxyTypeKey] = std::to_string(static_cast<int>(KdeProxyType::none));
  return change;
}

}  // namespace talven::desktop_networksetup
