#include "proxy/network_service_identities.h"

#include <vector>

#include "platform/network_setup_tool.h"
#include "proxy/proxy_command_runner.h"
#include "proxy/proxy_text.h"

namespace talven::proxy {

namespace {

// Builds the map one service at a time, refusing every pair that would break
// its rules.
class IdentityMapBuilder {
 public:
  bool add(std::string_view name, std::string_view identifier) {
    std::string trimmedName = trimmingWhitespaceAndNewlines(name);
    std::string trimmedIdentifier = trimmingWhitespaceAndNewlines(identifier);
    if (trimmedName.empty() || trimmedIdentifier.empty()) return false;
    if (map_.contains(trimmedName)) return false;
    if (!identifiers_.insert(trimmedIdentifier).second) return false;
    map_.emplace(std::move(trimmedName), std::move(trimmedIdentifier));
    return true;
  }

  NetworkServiceIdentityMap take() { return std::move(map_); }

 private:
  NetworkServiceIdentityMap map_;
  std::set<std::string> identifiers_;
};

}  // namespace

std::optional<NetworkServiceIdentityMap> currentNetworkServiceIdentities() {
  const auto listing =
      runProcessOutput(platform::networkSetupToolPath(), {kListNetworkServiceIdentitiesVerb}, kProxyCommandTimeout);
  if (!listing) return std::nullopt;
  return networkServiceIdentitiesFromListing(*listing);
}

std::optional<NetworkServiceIdentityMap> networkServiceIdentitiesFromListing(std::string_view listing) {
  const auto services = nlohmann::json::parse(listing, nullptr, /*allow_exceptions=*/false);
  if (!services.is_array()) return std::nullopt;
  IdentityMapBuilder builder;
  for (const auto& service : services) {
    if (!service.is_object()) continue;
    const auto name = service.find("name");
    const auto identifier = service.find("serviceID");
    if (name == service.end() || !name->is_string()) return std::nullopt;
    if (identifier == service.end() || !identifier->is_string()) return std::nullopt;
    if (!builder.add(name->get_ref<const std::string&>(), identifier->get_ref<const std::string&>())) {
      return std::nullopt;
    }
  }
  return builder.take();
}

std::optional<NetworkServiceIdentityMap> validatedCurrentNetworkServiceIdentities(
    const NetworkServiceIdentityMap& identities) {
  IdentityMapBuilder builder;
  for (const auto& [name, identifier] : identities) {
    if (!builder.add(name, identifier)) return std::nullopt;
  }
  return builder.take();
}

std::optional<NetworkServiceIdentityMap> validatedSavedNetworkServiceIdentities(
    const nlohmann::json* value, const std::set<std::string>& serviceNames) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  IdentityMapBuilder builder;
  for (const auto& [name, identifier] : value->items()) {
    if (!identifier.is_string()) return std::nullopt;
    if (!builder.add(name, identifier.get_ref<const std::string&>())) return std::nullopt;
  }
  auto identities = builder.take();
  if (identities.size() != serviceNames.size()) return std::nullopt;
  for (const auto& name : serviceNames) {
    if (!identities.contains(name)) return std::nullopt;
  }
  return identities;
}

}  // namespace talven::proxy
