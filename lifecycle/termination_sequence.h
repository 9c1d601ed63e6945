// The safe termination: the system proxy is put back before the owned core
// is stopped, and a quit that cannot do both safely is refused with an alert.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/owned_core_processes.h"
#include "core/runtime_directory.h"
#include "lifecycle/instance_lease.h"
#include "lifecycle/window_reveal.h"
#include "platform/application.h"

namespace talven::lifecycle {

inline constexpr const char kLostDisplayQuitLine[] =
    "[AppDelegate] The display is gone for good, so the host quits as a quit request would, without an alert";
inline constexpr const char kLostDisplayRestoreRefusedLine[] =
    "[AppDelegate] The quit without a display could not restore the system proxy; exiting anyway, keeping the "
    "snapshot and VeyraCore for the next start";
inline constexpr const char kLostDisplayStopRefusedLine[] =
    "[AppDelegate] The quit without a display could not stop VeyraCore safely; exiting anyway, keeping its PID file "
    "for the next start";

// The decision of the preflight. The core is stopped only after the proxy is
// restored (or there was nothing to restore), and not at all while a TUN
// session is requested: its teardown belongs to the privileged runner.
bool performSafeTerminationPreflight(bool hadProxyState, bool hasTunSessionRequest,
                                     const std::function<bool()>& restoreProxy,
                                     const std::function<bool()>& terminateCore,
                                     const std::function<void(const std::string&)>& onFailure);

// The final cleanup's last step outside a TUN session: every tracked core
// but the one of `stoppedDirectory` (already stopped, or kept with the
// reason logged) is stopped through `stop`, which proves each one's
// identity, and each it could not stop is logged with its directory.
void stopOtherTrackedCores(const std::vector<std::string>& trackedDirectories,
                           const std::optional<std::string>& stoppedDirectory,
                           const std::function<bool(const std::string& directory)>& stop);

inline constexpr const char kTrackedCoreNotStoppedLine[] =
    "[AppDelegate] A tracked VeyraCore could not be stopped at quit: ";

// The quit's work, for the primary that holds `lease`: the proxy restored,
// then the core of the runtime directory stopped, each on the queue that
// owns the tracked-core table.
class TerminationSequence {
 public:
  // Runs the work on the core-process operation queue and waits for it.
  using PerformAndWait = std::function<void(const std::function<void()>& work)>;

  TerminationSequence(const InstanceLease& lease, core::OwnedCoreProcesses& cores, PerformAndWait performAndWait,
                      MainWindowTest isMainWindow);

  // Main thread. True once the display has gone: from then on a quit shows
  // no alert, and one that is refused or held too long exits all the same.
  bool displayLost() const { return displayLost_; }

  // Main thread; hands its work to the queue and waits.
  bool prepareForSafeApplicationTermination();
  // On the queue: it reads the tracked-core table.
  std::optional<core::RuntimeDirectory> runtimeDirectoryForTermination(
      const std::optional<std::string>& proxyStatePath);
  bool performTerminationCleanupIfLeaseOwner(const std::function<void()>& cleanup);
  // Main thread, as the application ends: the final cleanup, when this
  // process holds the lease.
  void performFinalCleanup();
  // Main thread: the display is gone, so the application is told to quit.
  void displayWasLost(platform::Application& application);

 private:
  const InstanceLease& lease_;
  core::OwnedCoreProcesses& cores_;
  PerformAndWait performAndWait_;
  MainWindowTest isMainWindow_;
  bool displayLost_ = false;
};

}  // namespace talven::lifecycle
