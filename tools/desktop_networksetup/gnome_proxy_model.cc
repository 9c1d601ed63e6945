#include "tools/desktop_networksetup/gnome_proxy_model.h"

#include <glib.h>

#include <memory>
#include <optional>

#include "tools/desktop_networksetup/printable_value.h"

namespace talven::desktop_networksetup {

namespace {

struct VariantRelease {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantRelease>;

std::string printed(GVariant* floating) {
  const Variant value(g_variant_ref_sink(floating));
  gchar* text = g_variant_print(value.get(), TRUE);
  std::string result = text;
  g_free(text);
  return result;
}

// The key's value in `current`, parsed as `type`; the schema's default when
// the key is unset, and a value that does not parse as the type is refused.
Variant valueOf(const KeyValues& current, const std::string& key, const char* type, GVariant* schemaDefault) {
  const Variant fallback(g_variant_ref_sink(schemaDefault));
  const auto found = current.find(key);
  if (found == current.end() || !found->second) return Variant(g_variant_ref(fallback.get()));
  GVariant* parsed = g_variant_parse(G_VARIANT_TYPE(type), found->second->c_str(), nullptr, nullptr, nullptr);
  if (parsed == nullptr) throw SettingsUnavailable("the setting " + key + " holds " + *found->second + ", not of type " + type);
  return Variant(g_variant_ref_sink(parsed));
}

std::string stringOf(const KeyValues& current, const std::string& key, const char* schemaDefault) {
  const Variant value = valueOf(current, key, "s", g_variant_new_string(schemaDefault));
  return g_variant_get_string(value.get(), nullptr);
}

int integerOf(const KeyValues& current, const std::string& key) {
  return g_variant_get_int32(valueOf(current, key, "i", g_variant_new_int32(0)).get());
}

bool booleanOf(const KeyValues& current, const std::string& key) {
  return g_variant_get_boolean(valueOf(current, key, "b", g_variant_new_boolean(FALSE)).get()) != FALSE;
}

std::string modeOf(const KeyValues& current) { return stringOf(current, kGnomeModeKey, "none"); }

std::string childOf(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::web:
      return "http";
    case ProxyKind::secureWeb:
      return "https";
    case ProxyKind::socks:
      return "socks";
  }
  return "http";
}

std::string hostKey(const std::string& child) { return child + "/host"; }
std::string portKey(const std::string& child) { return child + "/port"; }

bool childIsConfigured(const KeyValues& current, const std::string& child) {
  return !stringOf(current, hostKey(child), "").empty() && integerOf(current, portKey(child)) != 0;
}

void turnAuthenticationOff(const KeyValues& current, KeyValues& change) {
  if (booleanOf(current, kGnomeHttpAuthenticationKey)) change[kGnomeHttpAuthenticationKey] = printed(g_variant_new_boolean(FALSE));
}

}  // namespace

std::string gvariantStringText(const std::string& value) { return printed(g_variant_new_string(value.c_str())); }
std::string gvariantIntegerText(int value) { return printed(g_variant_new_int32(value)); }

std::vector<std::string> GnomeProxyModel::managedKeys() const {
  std::vector<std::string> keys = {kGnomeModeKey};
  for (const char* child : {"http", "https", "socks"}) {
    keys.push_back(hostKey(child));
    keys.push_back(portKey(child));
  }
  keys.push_back(kGnomeHttpAuthenticationKey);
  return keys;
}

std::vector<std::string> GnomeProxyModel::observedKeys() const {
  std::vector<std::string> keys = managedKeys();
  keys.push_back(hostKey("ftp"));
  keys.push_back(portKey("ftp"));
  return keys;
}

std::vector<std::string> GnomeProxyModel::addressKeys(ProxyKind kind) const {
  return {hostKey(childOf(kind)), portKey(childOf(kind))};
}

bool GnomeProxyModel::kindInUse(const KeyValues& current, ProxyKind kind) const {
  return modeOf(current) == "manual" && childIsConfigured(current, childOf(kind));
}

std::string GnomeProxyModel::queryText(const KeyValues& current, ProxyKind kind) const {
  const std::string child = childOf(kind);
  const bool authenticated = kind == ProxyKind::web && booleanOf(current, kGnomeHttpAuthenticationKey);
  std::string text;
  text += std::string("Enabled: ") + (kindInUse(current, kind) ? "Yes" : "No") + "\n";
  text += "Server: " + printableValue(stringOf(current, hostKey(child), "")) + "\n";
  text += "Port: " + std::to_string(integerOf(current, portKey(child))) + "\n";
  text += std::string("Authenticated Proxy Enabled: ") + (authenticated ? "1" : "0") + "\n";
  return text;
}

KeyValues GnomeProxyModel::addressChange(const KeyValues& current, ProxyKind kind, const std::string& host,
                                         int port) const {
  const std::string child = childOf(kind);
  KeyValues change;
  if (stringOf(current, hostKey(child), "") != host) change[hostKey(child)] = gvariantStringText(host);
  if (integerOf(current, portKey(child)) != port) change[portKey(child)] = gvariantIntegerText(port);
  turnAuthenticationOff(current, change);
  return change;
}

KeyValues GnomeProxyModel::stateChange(const KeyValues& current, ProxyKind kind, bool on) const {
  KeyValues change;
  if (on) {
    if (modeOf(current) != "manual") change[kGnomeModeKey] = gvariantStringText("manual");
    turnAuthenticationOff(current, change);
    return change;
  }
  const std::string child = childOf(kind);
  if (!stringOf(current, hostKey(child), "").empty()) change[hostKey(child)] = gvariantStringText("");
  if (modeOf(current) != "manual") return change;
  for (const char* other : kGnomeProxyChildren) {
    if (other != child && childIsConfigured(current, other)) return change;
  }
  change[kGnomeModeKey] = gvariantStringText("none");
  return change;
}

}  // namespace talven::desktop_networksetup
