#include "proxy/saved_proxy_state.h"

#include <cmath>

#include "proxy/json_integer.h"
#include "proxy/proxy_text.h"

namespace talven::proxy {

namespace {

// This parser accepts any value at the top level; one that is neither an
// object nor an array fails to parse, described as the parser would.
constexpr const char kTopLevelNeitherObjectNorArray[] =
    "the top-level JSON value is neither an object nor an array";

const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// True when the object's keys are exactly `keys`.
bool hasExactlyKeys(const nlohmann::json& object, std::initializer_list<const char*> keys) {
  if (object.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

// A command-line argument ends at its first NUL: "Wi-Fi\u0000Work" would
// reach the tool as "Wi-Fi", and "corp.example\u0000.evil" as corp.example.
bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

SavedProxyStateProblem broken(SavedProxyStateRule rule, std::string parserDescription = {}) {
  return {rule, std::move(parserDescription)};
}

}  // namespace

std::optional<std::int64_t> integralNumberValue(const nlohmann::json& value) {
  if (value.is_number_integer()) return jsonInteger(value);
  if (value.is_number_float()) {
    const double floating = value.get<double>();
    // Outside this range the conversion to an integer is not even defined.
    if (!std::isfinite(floating) || floating < -0x1p63 || floating >= 0x1p63) return std::nullopt;
    const auto integral = static_cast<std::int64_t>(floating);
    if (static_cast<double>(integral) != floating) return std::nullopt;
    return integral;
  }
  return std::nullopt;
}

bool isValidSavedProxyState(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return false;
  if (!hasExactlyKeys(*value, {"enabled", "server", "port"})) return false;
  const auto& enabled = (*value)["enabled"];
  const auto& server = (*value)["server"];
  if (!enabled.is_boolean() || !server.is_string()) return false;
  if (holdsNul(server.get_ref<const std::string&>())) return false;
  const auto port = integralNumberValue((*value)["port"]);
  if (!port || *port < 0 || *port > 65535) return false;
  if (!enabled.get<bool>()) return true;
  return !trimmingWhitespaceAndNewlines(server.get_ref<const std::string&>()).empty() && *port > 0;
}

bool isCompleteSavedProxyServiceState(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return false;
  if (!hasExactlyKeys(*value, {"web", "secureWeb", "socks"})) return false;
  for (const char* key : {"web", "secureWeb", "socks"}) {
    if (!isValidSavedProxyState(member(*value, key))) return false;
  }
  return true;
}

bool hasStableServiceIdentities(const nlohmann::json& topLevel) {
  const nlohmann::json* identities = member(topLevel, kNetworkServiceIdentitiesKey);
  return identities != nullptr && !isCompleteSavedProxyServiceState(identities);
}

std::optional<std::vector<SavedProxyService>> validatedProxyServices(const nlohmann::json& topLevel,
                                                                     bool hasStableServiceIdentities) {
  if (!topLevel.is_object()) return std::nullopt;
  std::vector<SavedProxyService> services;
  for (const auto& [key, value] : topLevel.items()) {
    if (key == kOwnedProxyHostKey || key == kOwnedProxyPortKey || key == kOwnerPidKey) continue;
    if (hasStableServiceIdentities && key == kNetworkServiceIdentitiesKey) continue;
    if (holdsNul(key) || !isCompleteSavedProxyServiceState(&value)) return std::nullopt;
    services.emplace_back(key, value);
  }
  if (services.empty()) return std::nullopt;
  return services;
}

ValidatedSavedProxyState validateSavedProxyState(std::string_view bytes) {
  nlohmann::json topLevel;
  try {
    topLevel = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& error) {
    return broken(SavedProxyStateRule::parses, error.what());
  }
  if (!topLevel.is_object() && !topLevel.is_array()) {
    return broken(SavedProxyStateRule::parses, kTopLevelNeitherObjectNorArray);
  }
  if (!topLevel.is_object()) return broken(SavedProxyStateRule::topLevelIsObject);

  const nlohmann::json* host = member(topLevel, kOwnedProxyHostKey);
  if (topLevel.empty() || host == nullptr || !host->is_string()) {
    return broken(SavedProxyStateRule::hasOwnershipProof);
  }

  SavedProxyState state;
  state.ownedHost = trimmingWhitespaceAndNewlines(host->get_ref<const std::string&>());
  const nlohmann::json* portValue = member(topLevel, kOwnedProxyPortKey);
  const auto port = portValue == nullptr ? std::nullopt : integralNumberValue(*portValue);
  if (state.ownedHost.empty() || !port || *port < 1 || *port > 65535) {
    return broken(SavedProxyStateRule::validOwnership);
  }
  state.ownedPort = static_cast<int>(*port);

  if (const nlohmann::json* ownerPid = member(topLevel, kOwnerPidKey)) {
    const auto pid = integralNumberValue(*ownerPid);
    if (!pid || *pid < 2) return broken(SavedProxyStateRule::validOwnerPid);
  }

  state.hasStableServiceIdentities = hasStableServiceIdentities(topLevel);
  auto services = validatedProxyServices(topLevel, state.hasStableServiceIdentities);
  if (!services) return broken(SavedProxyStateRule::validServices);
  state.services = std::move(*services);

  if (state.hasStableServiceIdentities) {
    std::set<std::string> serviceNames;
    for (const auto& [name, entry] : state.services) serviceNames.insert(name);
    auto identities =
        validatedSavedNetworkServiceIdentities(member(topLevel, kNetworkServiceIdentitiesKey), serviceNames);
    if (!identities) return broken(SavedProxyStateRule::validSavedIdentities);
    state.savedServiceIdentities = std::move(*identities);
  }
  return state;
}

}  // namespace talven::proxy
