// Network-service identities: each service's stable identifier, which
// survives a rename, so a saved service can be found under its new name.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talven::proxy {

// Service name to service identifier, both trimmed and non-empty, and
// one-to-one, so it inverts without loss. Empty on a machine without services.
using NetworkServiceIdentityMap = std::map<std::string, std::string>;

inline constexpr const char kListNetworkServiceIdentitiesVerb[] = "-listnetworkserviceids";

// Asks the network settings tool for its services (bounded by the same time
// limit as every proxy command). None when the tool fails or any service
// breaks the map's rules; never a partial map.
std::optional<NetworkServiceIdentityMap> currentNetworkServiceIdentities();

// The map that the tool's listing describes: a JSON array whose objects are
// services with "name" and "serviceID" strings. Other elements are skipped; a
// service with a missing, null or non-text name or identifier gives none.
std::optional<NetworkServiceIdentityMap> networkServiceIdentitiesFromListing(std::string_view listing);

// Trims both sides of every pair; none when a side is empty or when two
// names or two identifiers coincide after trimming.
std::optional<NetworkServiceIdentityMap> validatedCurrentNetworkServiceIdentities(
    const NetworkServiceIdentityMap& identities);

// The saved map under "_networkServiceIDs" (null when the key is absent):
// an object of text values, trimmed, one-to-one, whose names are exactly
// `serviceNames` as they stand in the snapshot.
std::optional<NetworkServiceIdentityMap> validatedSavedNetworkServiceIdentities(
    const nlohmann::json* value, const std::set<std::string>& serviceNames);

}  // namespace talven::proxy
