// The restore at quit: puts back the saved system proxy settings, but only
// where they still point at the application's own listener, and retires the
// snapshot only when nothing of the application's is left behind.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/error_or.h"
#include "proxy/network_service_identities.h"
#include "proxy/proxy_command_runner.h"
#include "proxy/proxy_state_file.h"
#include "proxy/saved_proxy_state.h"

namespace talven::proxy {

using NetworkServiceIdentityProvider = std::function<std::optional<NetworkServiceIdentityMap>()>;
// Success once the file at the location is gone, or the errno of its failure.
using ProxyStateRemover = std::function<platform::SystemResult(const std::string& location)>;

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

// How a restore ended: the snapshot retired, or why it was kept (or none
// was found).
enum class ProxyRestoreOutcome {
  restored,                      // written back wherever still ours, and retired
  noSnapshot,                    // the search found none
  unreadableSnapshot,            // the safe open or read failed; `error`
  invalidSnapshot,               // a rule of the schema failed; `problem`
  currentIdentitiesUnavailable,  // a stable snapshot, and no valid current map
  notAllRestored,                // a query or write failed, or what is left could not be proven not ours
  currentServiceStillOwnsProxy,  // a service not found as saved may live on renamed: one still points at us
  removerFailed,                 // the injected remover failed; `error`
  retirementRefused,             // the file read is not the one the name holds, or not only there
  stillExistsAfterRemoval,       // something has the name after the retirement
};

// What a restore did, with what its report needs. The restore writes no log
// line: its callers report the result at their edge.
struct ProxyRestoreResult {
  ProxyRestoreOutcome outcome = ProxyRestoreOutcome::noSnapshot;
  // unreadableSnapshot: the errno of the safe open or read; removerFailed:
  // the injected remover's.
  int error = 0;
  // invalidSnapshot: the first rule of the schema that the snapshot broke.
  SavedProxyStateProblem problem;
  // What the default remover found, once it ran.
  ProxyStateRetirement retirement;

  // Only a restored snapshot counts: every other outcome keeps the file.
  explicit operator bool() const { return outcome == ProxyRestoreOutcome::restored; }
};

// Restores from the snapshot at `location`, or from the one that
// findProxyStateFile() finds when no location is given. Restored when the
// snapshot was valid, everything still owned was written back and the file
// is gone; any other outcome leaves the file in place (except where the
// retirement itself failed after its unlink). Runs commands one after
// another on the calling thread, which is the core-process operation queue.
ProxyRestoreResult restoreSavedProxyState(const std::optional<std::string>& location,
                                          const ProxyRestoreOptions& options = {});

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

// The answer of a check that nothing of ours is left on the current
// services, and whether one of them was seen still pointing at the owned
// host and port: the finding the restore's report names.
struct ProxyOwnershipCheck {
  bool passed = false;
  bool serviceStillOwnsProxy = false;

  explicit operator bool() const { return passed; }
};

// Passed when none of the services' three proxies points at the owned host
// and port; not as soon as one does or cannot be read.
ProxyOwnershipCheck currentNetworkServicesDoNotOwnProxy(const std::vector<std::string>& names,
                                                        const std::string& ownedHost, int ownedPort,
                                                        const ProxyCommandRunner& proxyCommandRunner = nullptr);

// Accepts the failures of a legacy snapshot only when the current listing no
// longer has any of the failed names and no listed service points at the
// owned host and port (one of them may be a failed service renamed).
ProxyOwnershipCheck legacyNetworkServicesAreConfirmedMissing(const std::vector<std::string>& failedNames,
                                                             const std::string& ownedHost, int ownedPort,
                                                             const ProxyCommandRunner& proxyCommandRunner = nullptr);

}  // namespace talven::proxy
