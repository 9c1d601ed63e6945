#include "lifecycle/proxy_recovery.h"

#include "platform/log.h"
#include "proxy/proxy_restore.h"
#include "proxy/proxy_state_file.h"

namespace talven::lifecycle {

bool recoverProxyStateLeftBehind() {
  const auto location = proxy::findProxyStateFile();
  if (!location) return false;
  platform::log(kProxyStateLeftBehindLine);
  const bool restored = proxy::restoreSavedProxyState(location);
  platform::log(restored ? kProxyStateLeftBehindRestoredLine : kProxyStateLeftBehindKeptLine);
  return restored;
}

}  // namespace talven::lifecycle
