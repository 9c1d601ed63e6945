#include "lifecycle/proxy_recovery.h"

#include "lifecycle/instance_lease.h"
#include "platform/log.h"
#include "platform/notification_center.h"
#include "proxy/proxy_restore.h"
#include "proxy/proxy_state_file.h"

namespace talven::lifecycle {

ProxyRecoveryOutcome recoverProxyStateLeftBehind() {
  const auto location = proxy::findProxyStateFileAtFixedPlaces();
  if (!location) return ProxyRecoveryOutcome::nothingLeft;
  platform::log(kProxyStateLeftBehindLine);
  const bool restored = proxy::restoreSavedProxyState(location);
  platform::log(restored ? kProxyStateLeftBehindRestoredLine : kProxyStateLeftBehindKeptLine);
  return restored ? ProxyRecoveryOutcome::restored : ProxyRecoveryOutcome::kept;
}

int runProxyRecoveryCommand() {
  InstanceLease lease;
  // Taken as every start takes it, so that this run and a start of TALVEN
  // get the same answer; the activation requests it is registered for go
  // unanswered while it runs.
  switch (lease.take(std::nullopt, &lease, [](const std::string&) {})) {
    case InstanceLeaseOutcome::secondary:
      return 0;
    case InstanceLeaseOutcome::unavailable:
      return 1;
    case InstanceLeaseOutcome::primary:
      break;
  }
  const ProxyRecoveryOutcome outcome = recoverProxyStateLeftBehind();
  platform::DistributedNotificationCenter::defaultCenter().removeObserver(&lease);
  lease.release();
  return outcome == ProxyRecoveryOutcome::kept ? 1 : 0;
}

}  // namespace talven::lifecycle
