#include "proxy/proxy_restore.h"

#include <cmath>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "platform/file_system.h"
#include "platform/network_setup_tool.h"
#include "proxy/json_integer.h"
#include "proxy/proxy_state_file.h"
#include "proxy/proxy_text.h"
#include "proxy/saved_proxy_state.h"

namespace talven::proxy {

namespace {

ProxyCommandResult runNetworkSetup(std::vector<std::string> arguments, const ProxyCommandRunner& runner) {
  return executeProxyCommand(platform::networkSetupToolPath(), arguments, runner);
}

std::string asciiLowercased(std::string text) {
  for (char& character : text) {
    if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
  }
  return text;
}

// The port of a saved entry as a number of any kind or as decimal text; 0
// for anything else.
std::int64_t savedPortValue(const nlohmann::json& port) {
  if (port.is_number_integer()) return jsonInteger(port).value_or(0);
  if (port.is_number_float()) {
    const double value = port.get<double>();
    if (!std::isfinite(value) || value <= -0x1p63 || value >= 0x1p63) return 0;
    return static_cast<std::int64_t>(value);
  }
  if (port.is_string()) return decimalIntegerValue(port.get_ref<const std::string&>()).value_or(0);
  return 0;
}

// The three kinds of one target, all of them whatever the earlier gave; true
// when every kind was either no longer ours or written back.
bool restoreTarget(const RestoreTarget& target, const SavedProxyState& state, const ProxyCommandRunner& runner) {
  bool allKindsFine = true;
  for (const ProxyKind& kind : kProxyKinds) {
    const auto owns = proxyMatchesOwnership(target.targetName, kind.getCommand, state.ownedHost, state.ownedPort,
                                            runner);
    bool kindFine = false;
    if (!owns) {
      kindFine = false;
    } else if (!*owns) {
      kindFine = true;  // changed since the snapshot: not ours to touch
    } else {
      const auto value = target.entry->find(kind.key);
      kindFine = restoreProxyState(target.targetName, value == target.entry->end() ? nullptr : &*value,
                                   kind.setCommand, kind.stateCommand, runner);
    }
    allKindsFine = allKindsFine && kindFine;
  }
  return allKindsFine;
}

ProxyRestoreResult ended(ProxyRestoreOutcome outcome, int error = 0) {
  ProxyRestoreResult result;
  result.outcome = outcome;
  result.error = error;
  return result;
}

// Why the snapshot must be kept once every target was processed, or none
// when it may be retired. `leftover` is the check of what the current
// services show, when one ran.
std::optional<ProxyRestoreOutcome> reasonToKeepSnapshot(bool allRestored,
                                                        const std::optional<ProxyOwnershipCheck>& leftover) {
  if (leftover && leftover->serviceStillOwnsProxy) return ProxyRestoreOutcome::currentServiceStillOwnsProxy;
  if (!allRestored || (leftover && !*leftover)) return ProxyRestoreOutcome::notAllRestored;
  return std::nullopt;
}

}  // namespace

ProxyRestorePlan planProxyRestore(const SavedProxyState& state, const NetworkServiceIdentityMap& currentIdentities) {
  ProxyRestorePlan plan;
  std::map<std::string, std::string> currentNamesByIdentifier;
  if (state.hasStableServiceIdentities) {
    for (const auto& [name, identifier] : currentIdentities) {
      currentNamesByIdentifier.emplace(identifier, name);
      plan.currentNames.push_back(name);
    }
  }
  for (const auto& [savedName, entry] : state.services) {
    if (!state.hasStableServiceIdentities) {
      plan.targets.push_back(RestoreTarget{savedName, savedName, &entry});
      continue;
    }
    const auto identifier = state.savedServiceIdentities.find(savedName);
    const auto currentName = identifier == state.savedServiceIdentities.end()
                                 ? currentNamesByIdentifier.end()
                                 : currentNamesByIdentifier.find(identifier->second);
    if (currentName == currentNamesByIdentifier.end()) {
      plan.missingService = true;
      continue;
    }
    plan.targets.push_back(RestoreTarget{savedName, currentName->second, &entry});
  }
  return plan;
}

std::optional<bool> proxyMatchesOwnership(const std::string& service, const std::string& getCommand,
                                          const std::string& ownedHost, int ownedPort,
                                          const ProxyCommandRunner& proxyCommandRunner) {
  const ProxyCommandResult result = runNetworkSetup({getCommand, service}, proxyCommandRunner);
  if (!result.succeeded || !result.output) return std::nullopt;
  const bool enabled = asciiLowercased(proxyLineValue(*result.output, "Enabled")) == "yes";
  const std::string server = proxyLineValue(*result.output, "Server");
  const std::int64_t port = decimalIntegerValue(proxyLineValue(*result.output, "Port")).value_or(0);
  if (!enabled || server != ownedHost) return false;
  return port == ownedPort;
}

bool restoreProxyState(const std::string& service, const nlohmann::json* value, const std::string& setCommand,
                       const std::string& stateCommand, const ProxyCommandRunner& proxyCommandRunner) {
  if (value == nullptr || !value->is_object()) return true;
  const auto enabledValue = value->find("enabled");
  const auto serverValue = value->find("server");
  const auto portValue = value->find("port");
  const bool enabled = enabledValue != value->end() && enabledValue->is_boolean() && enabledValue->get<bool>();
  const std::string server = serverValue != value->end() && serverValue->is_string() ? serverValue->get<std::string>()
                                                                                      : std::string();
  const std::int64_t port = portValue == value->end() ? 0 : savedPortValue(*portValue);

  if (enabled && !server.empty() && port > 0) {
    // The proxy is switched on even when its address could not be written,
    // as it was saved; the kind still fails.
    const bool addressWritten =
        runNetworkSetup({setCommand, service, server, std::to_string(port)}, proxyCommandRunner).succeeded;
    const bool switchedOn = runNetworkSetup({stateCommand, service, "on"}, proxyCommandRunner).succeeded;
    return addressWritten && switchedOn;
  }
  return runNetworkSetup({stateCommand, service, "off"}, proxyCommandRunner).succeeded;
}

ProxyOwnershipCheck currentNetworkServicesDoNotOwnProxy(const std::vector<std::string>& names,
                                                        const std::string& ownedHost, int ownedPort,
                                                        const ProxyCommandRunner& proxyCommandRunner) {
  for (const auto& name : names) {
    for (const ProxyKind& kind : kProxyKinds) {
      const auto owns = proxyMatchesOwnership(name, kind.getCommand, ownedHost, ownedPort, proxyCommandRunner);
      if (!owns) return {};
      if (*owns) return {.passed = false, .serviceStillOwnsProxy = true};
    }
  }
  return {.passed = true};
}

ProxyOwnershipCheck legacyNetworkServicesAreConfirmedMissing(const std::vector<std::string>& failedNames,
                                                             const std::string& ownedHost, int ownedPort,
                                                             const ProxyCommandRunner& proxyCommandRunner) {
  if (failedNames.empty()) return {.passed = true};
  const ProxyCommandResult listing = runNetworkSetup({kListAllNetworkServicesVerb}, proxyCommandRunner);
  if (!listing.succeeded || !listing.output) return {};
  const auto listedNames = networkServiceNames(*listing.output);
  if (!listedNames) return {};
  for (const auto& failedName : failedNames) {
    for (const auto& listedName : *listedNames) {
      if (failedName == listedName) return {};  // it exists, so its failure was real
    }
  }
  return currentNetworkServicesDoNotOwnProxy(*listedNames, ownedHost, ownedPort, proxyCommandRunner);
}

ProxyRestoreResult restoreSavedProxyState(const std::optional<std::string>& location,
                                          const ProxyRestoreOptions& options) {
  const std::optional<std::string> path = location ? location : findProxyStateFile();
  if (!path) return ended(ProxyRestoreOutcome::noSnapshot);

  // Held until the end: retirement compares the file it still has open.
  const auto snapshot = readProxyStateSnapshot(*path);
  if (!snapshot) return ended(ProxyRestoreOutcome::unreadableSnapshot, snapshot.error());
  const ValidatedSavedProxyState validated = validateSavedProxyState(
      std::string_view(reinterpret_cast<const char*>(snapshot->data.data()), snapshot->data.size()));
  if (const auto* problem = std::get_if<SavedProxyStateProblem>(&validated)) {
    ProxyRestoreResult result = ended(ProxyRestoreOutcome::invalidSnapshot);
    result.problem = *problem;
    return result;
  }
  const SavedProxyState& state = std::get<SavedProxyState>(validated);
  const ProxyCommandRunner& runner = options.proxyCommandRunner;

  NetworkServiceIdentityMap currentIdentities;
  if (state.hasStableServiceIdentities) {
    const auto provided = options.networkServiceIdentityProvider ? options.networkServiceIdentityProvider()
                                                                 : currentNetworkServiceIdentities();
    auto validatedCurrent = provided ? validatedCurrentNetworkServiceIdentities(*provided) : std::nullopt;
    if (!validatedCurrent) return ended(ProxyRestoreOutcome::currentIdentitiesUnavailable);
    currentIdentities = std::move(*validatedCurrent);
  }
  const ProxyRestorePlan plan = planProxyRestore(state, currentIdentities);

  bool allRestored = true;
  std::vector<std::string> failedLegacyNames;
  for (const auto& target : plan.targets) {
    if (restoreTarget(target, state, runner)) continue;
    if (state.hasStableServiceIdentities) {
      allRestored = false;
    } else {
      failedLegacyNames.push_back(target.savedName);
    }
  }
  // A legacy snapshot has no missing service and a stable one no failed
  // legacy names, so at most one of the two checks runs.
  std::optional<ProxyOwnershipCheck> leftover;
  if (!failedLegacyNames.empty()) {
    leftover = legacyNetworkServicesAreConfirmedMissing(failedLegacyNames, state.ownedHost, state.ownedPort, runner);
  }
  if (plan.missingService) {
    // Asked even when something already failed, so that its finding is reported.
    leftover = currentNetworkServicesDoNotOwnProxy(plan.currentNames, state.ownedHost, state.ownedPort, runner);
  }
  if (const auto reason = reasonToKeepSnapshot(allRestored, leftover)) return ended(*reason);

  ProxyRestoreResult result = ended(ProxyRestoreOutcome::restored);
  if (options.proxyStateRemover) {
    if (const auto removed = options.proxyStateRemover(*path); !removed) {
      return ended(ProxyRestoreOutcome::removerFailed, removed.error());
    }
  } else {
    result.retirement = removeProxyStateSnapshot(*snapshot, *path);
    if (!result.retirement) {
      result.outcome = ProxyRestoreOutcome::retirementRefused;
      return result;
    }
  }
  if (platform::pathEntryExists(*path)) result.outcome = ProxyRestoreOutcome::stillExistsAfterRemoval;
  return result;
}

}  // namespace talven::proxy
