#include "lifecycle/termination_sequence.h"

#include <optional>
#include <utility>

#include "core/core_terminator.h"
#include "core/runtime_directory.h"
#include "lifecycle/failure_alerts.h"
#include "lifecycle/instance_lease.h"
#include "lifecycle/tun_session_request.h"
#include "platform/application.h"
#include "platform/directories.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "proxy/proxy_restore.h"
#include "proxy/proxy_restore_log.h"
#include "proxy/proxy_state_file.h"

namespace talven::lifecycle {

namespace {

// The runtime directories that may hold a record when nothing else names
// one: the same TALVEN directories in which the snapshot is looked for.
std::vector<std::string> talvenDirectories(const std::string& base) {
  return proxy::talvenDirectoryCandidates(base, platform::bundleIdentifier());
}

}  // namespace

bool performSafeTerminationPreflight(bool hadProxyState, bool hasTunSessionRequest,
                                     const std::function<bool()>& restoreProxy,
                                     const std::function<bool()>& terminateCore,
                                     const std::function<void(const std::string&)>& onFailure) {
  if (hadProxyState && !restoreProxy()) {
    onFailure(kProxyRestoreFailureMessage);
    return false;
  }
  if (hasTunSessionRequest) return true;
  if (!terminateCore()) {
    onFailure(kCoreStopFailureMessage);
    return false;
  }
  return true;
}

void stopOtherTrackedCores(const std::vector<std::string>& trackedDirectories,
                           const std::optional<std::string>& stoppedDirectory,
                           const std::function<bool(const std::string& directory)>& stop) {
  for (const auto& directory : trackedDirectories) {
    if (directory == stoppedDirectory) continue;
    if (!stop(directory)) platform::log(kTrackedCoreNotStoppedLine + directory);
  }
}

TerminationSequence::TerminationSequence(const InstanceLease& lease, core::OwnedCoreProcesses& cores,
                                         PerformAndWait performAndWait, MainWindowTest isMainWindow)
    : lease_(lease),
      cores_(cores),
      performAndWait_(std::move(performAndWait)),
      isMainWindow_(std::move(isMainWindow)) {}

std::optional<core::RuntimeDirectory> TerminationSequence::runtimeDirectoryForTermination(
    const std::optional<std::string>& proxyStatePath) {
  // The snapshot and the record share one runtime directory.
  if (proxyStatePath) return core::RuntimeDirectory::at(platform::parentDirectory(*proxyStatePath));
  if (const auto tracked = cores_.onlyTrackedDirectory()) return core::RuntimeDirectory::at(*tracked);
  const auto applicationSupport = platform::applicationSupportDirectory();
  if (!applicationSupport) return std::nullopt;
  for (const auto& candidate : talvenDirectories(*applicationSupport)) {
    auto directory = core::RuntimeDirectory::at(candidate);
    if (platform::pathEntryExists(directory.pidRecord.path())) return directory;
  }
  return std::nullopt;
}

bool TerminationSequence::prepareForSafeApplicationTermination() {
  if (!lease_.owns()) return true;
  bool mayTerminate = false;
  std::optional<std::string> failureMessage;
  performAndWait_([&] {
    const auto proxyState = proxy::findProxyStateFile();
    const auto runtimeDirectory = runtimeDirectoryForTermination(proxyState);
    const bool tunRequested = hasTunSessionRequest();
    mayTerminate = performSafeTerminationPreflight(
        proxyState.has_value(), tunRequested,
        [&] { return proxy::logProxyRestore(proxy::restoreSavedProxyState(proxyState)); },
        [&] { return !runtimeDirectory || core::terminateCore(cores_, runtimeDirectory); },
        [&](const std::string& message) { failureMessage = message; });
  });
  if (!failureMessage) return mayTerminate;
  if (displayLost_) {
    // A host that can never show a window again must not hold the instance
    // lock: it ends, and the final cleanup keeps what it cannot settle (a
    // snapshot it cannot restore, and then the core) for the next start.
    platform::log(*failureMessage == kProxyRestoreFailureMessage ? kLostDisplayRestoreRefusedLine
                                                                 : kLostDisplayStopRefusedLine);
    return true;
  }
  presentTerminationFailure(*failureMessage, isMainWindow_);
  return mayTerminate;
}

void TerminationSequence::displayWasLost(platform::Application& application) {
  if (displayLost_) return;
  displayLost_ = true;
  platform::log(kLostDisplayQuitLine);
  application.terminate();
}

bool TerminationSequence::performTerminationCleanupIfLeaseOwner(const std::function<void()>& cleanup) {
  if (!lease_.owns()) return false;
  performAndWait_(cleanup);
  return true;
}

void TerminationSequence::performFinalCleanup() {
  performTerminationCleanupIfLeaseOwner([this] {
    const bool tunRequested = hasTunSessionRequest();
    const auto proxyState = proxy::findProxyStateFile();
    const auto runtimeDirectory = runtimeDirectoryForTermination(proxyState);
    // Searches for the snapshot itself; its answer counts only when one was found.
    const bool restored = proxy::logProxyRestore(proxy::restoreSavedProxyState(std::nullopt));
    if (!proxyState || restored) {
      if (tunRequested) {
        platform::log("[AppDelegate] Leaving TUN teardown to the privileged DNS recovery runner");
      } else {
        core::terminateCore(cores_, runtimeDirectory);
        // The channel accepts any runtime directory, so the quit's one core
        // need not be the only one this host started: none is left behind.
        stopOtherTrackedCores(cores_.trackedDirectories(),
                              runtimeDirectory ? std::optional<std::string>(runtimeDirectory->key) : std::nullopt,
                              [this](const std::string& directory) {
                                const auto other = core::RuntimeDirectory::standardized(directory);
                                return static_cast<bool>(core::terminateCore(cores_, other));
                              });
      }
    } else if (tunRequested) {
      platform::log("[AppDelegate] Leaving TUN teardown to the privileged DNS recovery runner");
    } else {
      platform::log("[AppDelegate] Keeping VeyraCore alive because proxy restore failed");
    }
  });
}

}  // namespace talven::lifecycle
