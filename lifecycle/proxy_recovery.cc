#include "lifecycle/proxy_recovery.h"

#include "lifecycle/instance_lease.h"
#include "platform/application.h"
#include "platform/environment.h"
#include "platform/log.h"
#include "platform/main_queue.h"
#include "platform/notification_center.h"
#include "proxy/proxy_restore.h"
#include "proxy/proxy_restore_log.h"
#include "proxy/proxy_state_file.h"

namespace talven::lifecycle {

ProxyRecoveryOutcome recoverProxyStateLeftBehind() {
  const auto location = proxy::findProxyStateFileAtFixedPlaces();
  if (!location) return ProxyRecoveryOutcome::nothingLeft;
  platform::log(kProxyStateLeftBehindLine);
  const bool restored = proxy::logProxyRestore(proxy::restoreSavedProxyState(location));
  platform::log(restored ? kProxyStateLeftBehindRestoredLine : kProxyStateLeftBehindKeptLine);
  return restored ? ProxyRecoveryOutcome::restored : ProxyRecoveryOutcome::kept;
}

int runProxyRecoveryCommand() {
  InstanceLease lease;
  // A start of TALVEN while this run holds the lease is secondary: it asks
  // the holder to come forward, with its launcher's token, and ends.
  std::optional<std::string> startWhileRecovering;
  // Taken as every start takes it, so that this run and a start of TALVEN
  // get the same answer.
  switch (lease.take(std::nullopt, &lease,
                     [&](const std::string& startupToken) { startWhileRecovering = startupToken; })) {
    case InstanceLeaseOutcome::secondary:
      return 0;
    case InstanceLeaseOutcome::unavailable:
      return 1;
    case InstanceLeaseOutcome::primary:
      break;
  }
  const ProxyRecoveryOutcome outcome = recoverProxyStateLeftBehind();
  platform::dispatchReadyMainLoopWork();
  platform::DistributedNotificationCenter::defaultCenter().removeObserver(&lease);
  lease.release();
  if (!startWhileRecovering) return outcome == ProxyRecoveryOutcome::kept ? 1 : 0;

  // That start would be lost (at a login where TALVEN starts too, it is
  // likely): this process becomes it, now that the lease is free, with its
  // token so that the window may come to the front.
  platform::log(kStartDuringRecoveryLine);
  auto environment = platform::currentEnvironment();
  environment.erase("DESKTOP_STARTUP_ID");
  environment.erase("XDG_ACTIVATION_TOKEN");
  if (!startWhileRecovering->empty()) environment["DESKTOP_STARTUP_ID"] = *startWhileRecovering;
  const auto started = platform::replaceWithApplicationStart(environment);
  platform::log(std::string(kStartDuringRecoveryFailedLine) + platform::errorDescription(started.error()));
  return 1;
}

}  // namespace talven::lifecycle
