// The restore at quit: puts back the saved system proxy settings, but only
// where they still point at the application's own listener, and retires the
// snapshot only when nothing of the application's is left behind.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/network_service_identities.h"
#include "proxy/proxy_command_runner.h"
#include "proxy/saved_proxy_state.h"

namespace talven::proxy {

// Why an injected remover could not retire the snapshot.
struct ProxyStateRemovalError {
  std::string description;
};

using NetworkServiceIdentityProvider = std::function<std::optional<NetworkServiceIdentityMap>()>;
// Returns the failure, or nothing once the file at the location is gone.
using ProxyStateRemover = std::function<std::optional<ProxyStateRemovalError>(const std::string& location)>;

// The replaceable collaborators of a restore; production passes none of them.
struct ProxyRestoreOptions {
  // Every networksetup command; unset: real processes.
  ProxyCommandRunner proxyCommandRunner;
  // The current service identities; unset: currentNetworkServiceIdentities().
  NetworkServiceIdentityProvider networkServiceIdentityProvider;
  // Retires the snapshot; unset: removeProxyStateSnapshot on the open snapshot.
  ProxyStateRemover proxyStateRemover;
};

// A saved service, the name its commands use now, and its saved entry
// (which lives in the validated snapshot the plan was made from).
struct RestoreTarget {
  std::string savedName;
  std::string targetName;
  const nlohmann::json* entry;
};

// What a restore will touch, decided from the validated snapshot and the
// validated current identities alone, before any command runs.
struct ProxyRestorePlan {
  // In services order: a legacy service under its saved name, a stable one
  // under the current name of its identifier.
  std::vector<RestoreTarget> targets;
  // Some saved identifier has no current service; the snapshot may then be
  // retired only when none of `currentNames` points at us.
  bool missingService = false;
  std::vector<std::string> currentNames;  // of a stable snapshot's current map
};

ProxyRestorePlan planProxyRestore(const SavedProxyState& state, const NetworkServiceIdentityMap& currentIdentities);

// Restores from the snapshot at `location`, or from the one that
// findProxyStateFile() finds when no location is given. True when the
// snapshot was valid, everything still owned was written back and the file
// is gone; false leaves the file in place (except where the retirement itself
// failed after its unlink). Runs commands one after another on the calling
// thread, which is the core-process operation queue.
bool restoreSavedProxyState(const std::optional<std::string>& location, const ProxyRestoreOptions& options = {});

// Whether the service's proxy of the kind that `getCommand` reads is enabled
// and points exactly at the owned host and port; none when it cannot be read.
std::optional<bool> proxyMatchesOwnership(const std::string& service, const std::string& getCommand,
                                          const std::string& ownedHost, int ownedPort,
                                          const ProxyCommandRunner& proxyCommandRunner = nullptr);

// Writes one saved proxy entry back: the address and then "on" for an enabled
// entry with a server and a port, otherwise only "off". True when nothing
// needed writing or every write succeeded. `value` null means absent.
bool restoreProxyState(const std::string& service, const nlohmann::json* value, const std::string& setCommand,
                       const std::string& stateCommand, const ProxyCommandRunner& proxyCommandRunner = nullptr);

// True when none of the services' three proxies points at the owned host and
// port; false as soon as one does (logged) or cannot be read.
bool currentNetworkServicesDoNotOwnProxy(const std::vector<std::string>& names, const std::string& ownedHost,
                                         int ownedPort, const ProxyCommandRunner& proxyCommandRunner = nullptr);

// Accepts the failures of a legacy snapshot only when the current listing no
// longer has any of the failed names and no listed service points at the
// owned host and port (one of them may be a failed service renamed).
bool legacyNetworkServicesAreConfirmedMissing(const std::vector<std::string>& failedNames,
                                              const std::string& ownedHost, int ownedPort,
                                              const ProxyCommandRunner& proxyCommandRunner = nullptr);

}  // namespace talven::proxy
