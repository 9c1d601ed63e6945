// The schema of the saved proxy state: what a snapshot must hold before any
// of it is written back. Pure functions over decoded JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/network_service_identities.h"

namespace talven::proxy {

inline constexpr const char kOwnedProxyHostKey[] = "_ownedProxyHost";
inline constexpr const char kOwnedProxyPortKey[] = "_ownedProxyPort";
inline constexpr const char kOwnerPidKey[] = "_ownerPid";
inline constexpr const char kNetworkServiceIdentitiesKey[] = "_networkServiceIDs";

// One saved network service: its name as the snapshot has it and its
// complete service entry.
using SavedProxyService = std::pair<std::string, nlohmann::json>;

// A proxy entry: exactly "enabled" (boolean), "server" (text without U+0000)
// and "port" (integral number, 0 to 65535); when enabled, a server that is
// not blank and a port of 1 or more. `value` null means absent.
bool isValidSavedProxyState(const nlohmann::json* value);

// A service entry: exactly "web", "secureWeb" and "socks", each a valid proxy entry.
bool isCompleteSavedProxyServiceState(const nlohmann::json* value);

// The stable-identity flag: "_networkServiceIDs" is present and is not itself
// a complete service entry (in which case it is a service of that name).
bool hasStableServiceIdentities(const nlohmann::json& topLevel);

// Every key but the ownership proof (and the identity map, when the flag is
// set) must be a service name without U+0000 holding a complete service
// entry; none when one is not or when there is no service at all. The order of the list carries no meaning.
std::optional<std::vector<SavedProxyService>> validatedProxyServices(const nlohmann::json& topLevel,
                                                                     bool hasStableServiceIdentities);

// The integral value of a JSON number (never a boolean) whose double value
// equals its integer value; none for anything else.
std::optional<std::int64_t> integralNumberValue(const nlohmann::json& value);

// A snapshot that passed every rule.
struct SavedProxyState {
  std::string ownedHost;  // trimmed
  int ownedPort = 0;      // 1 to 65535
  bool hasStableServiceIdentities = false;
  std::vector<SavedProxyService> services;
  // Saved name to identifier; empty for a legacy snapshot.
  NetworkServiceIdentityMap savedServiceIdentities;
};

// The rules a snapshot must pass, in the order they are applied.
enum class SavedProxyStateRule {
  parses,                // JSON whose top level is an object or an array
  topLevelIsObject,      // not an array
  hasOwnershipProof,     // "_ownedProxyHost" is text in an object that is not empty
  validOwnership,        // the trimmed host is not blank; "_ownedProxyPort" is 1 to 65535
  validOwnerPid,         // "_ownerPid", when present, is 2 or more
  validServices,         // at least one service, each a complete service entry
  validSavedIdentities,  // a stable snapshot's map names exactly its services
};

// The first rule a snapshot broke; for one that does not parse, what the
// parser said.
struct SavedProxyStateProblem {
  SavedProxyStateRule brokenRule = SavedProxyStateRule::parses;
  std::string parserDescription;
};

// A snapshot that passed every rule, or the first rule it broke.
using ValidatedSavedProxyState = std::variant<SavedProxyState, SavedProxyStateProblem>;

// Applies the rules in their fixed order; the first that fails decides.
ValidatedSavedProxyState validateSavedProxyState(std::string_view bytes);

}  // namespace talven::proxy
