// The application delegate: all state of the host, and the table of contents
// of its operations. Each operation is defined in the file of its subsystem,
// named beside its declaration.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/core_launcher.h"
#include "core/core_output_capture.h"
#include "core/core_terminator.h"
#include "core/owned_core_processes.h"
#include "lifecycle/instance_lease.h"
#include "lifecycle/termination_lease_state.h"
#include "platform/application.h"
#include "platform/flutter/flutter_app_delegate.h"
#include "platform/serial_queue.h"

namespace talven::app {

class MainFlutterWindow;

using platform::flutter::FlutterAppDelegate;

class AppDelegate : public FlutterAppDelegate, public std::enable_shared_from_this<AppDelegate> {
 public:
  AppDelegate();
  ~AppDelegate() override;

  // --- State, in this order (app/app_delegate.cc builds it) ----------------

  // The open lock file while this process is the primary instance, else -1.
  std::int32_t instanceLeaseDescriptor = -1;
  // Every launch, status, stop, record operation, identity listing,
  // transaction change and the termination work run here, one at a time.
  std::unique_ptr<platform::SerialQueue> coreProcessOperationQueue;
  // Tracked cores by standardised runtime directory; only touched on the queue.
  core::OwnedCoreProcesses ownedCoreProcesses;
  // Guards the tokens, their holders and the termination lease state
  // together; held only for check-and-change steps, never across a callback,
  // dispatch or reply.
  std::mutex proxyLifecycleLeaseLock;
  std::set<std::string> proxyLifecycleLeaseTokens;
  // The connection that began each open token begun over one (by its
  // sender's identifier): the token ends when that connection closes.
  std::map<std::string, std::uint64_t> proxyLifecycleTokenHolders;
  lifecycle::ApplicationTerminationLeaseState applicationTerminationLeaseState;
  // Read at the moment of use, so tests can replace them.
  std::function<void(bool)> replyToPendingApplicationTermination;
  std::function<void(std::function<void()>)> schedulePendingApplicationTerminationTimeout;
  // Main thread. Set once the display has gone: from then on a quit shows
  // no alert, and one that is refused or held too long exits all the same.
  bool displayLost = false;

  // --- Answers to the framework, on the main thread (app/app_delegate.cc) ---

  bool applicationShouldTerminateAfterLastWindowClosed(platform::Application&) override;
  bool applicationSupportsSecureRestorableState(platform::Application&) override;
  bool applicationShouldHandleReopen(platform::Application& application,
                                     bool hasVisibleWindows) override;  // lifecycle/instance_lease.cc
  platform::TerminateReply applicationShouldTerminate(platform::Application&) override;  // lifecycle/termination_lease.cc
  void applicationWillTerminate() override;  // lifecycle/termination_sequence.cc
  bool applicationDidAbandonTerminationCheck(platform::Application&) override;  // lifecycle/termination_lease.cc
  void applicationDidLoseDisplay(platform::Application&) override;  // lifecycle/termination_sequence.cc

  // --- The operation queue (app/app_delegate.cc) ----------------------------

  void enqueueCoreProcessOperation(std::function<void()> work);
  // Never from the queue itself.
  void performCoreProcessOperationAndWait(const std::function<void()>& work);

  // --- Tracked cores, forwarded to ownedCoreProcesses (core/owned_core_processes.h)

  core::CoreLaunchResult launchOwnedCore(const std::string& directory,
                                         const core::CoreLaunchOptions& options = {});
  bool terminateOwnedCore(const std::optional<std::string>& directory,
                          const core::CoreTerminationOptions& options = {});
  bool terminateOwnedCoreRecord(const std::string& directory, const std::string& expectedContents,
                                const core::CoreTerminationOptions& options = {});

  // Everything from here to the lease runs on coreProcessOperationQueue.

  std::optional<core::CoreProcessStatus> statusForOwnedCore(const std::string& directory,
                                                            const std::string& expectedContents);
  bool removeOwnedCorePidRecord(const std::string& directory, const std::string& expectedContents);

  // --- Single-instance lease, on the main thread (lifecycle/instance_lease.cc)

  bool ownsInstanceLease() const { return instanceLeaseDescriptor >= 0; }
  bool acquireInstanceLease(const std::optional<std::string>& lockPath = std::nullopt);
  // The same, telling a lock held by a living primary from one that could
  // not be taken at all (logged).
  lifecycle::InstanceLeaseOutcome takeInstanceLease(const std::optional<std::string>& lockPath = std::nullopt);
  void requestPrimaryInstanceActivation();
  // `startupToken` is what the second start sent: used only as its
  // startup-notification token, when it is an acceptable one.
  void handlePrimaryInstanceActivation(const std::string& startupToken = {});
  void releaseInstanceLease();
  static bool handleApplicationReopen(const std::function<void()>& reveal);
  static std::string activationNotificationName();

  // --- Proxy lifecycle transactions (lifecycle/proxy_lifecycle_transactions.cc)

  // Any thread. A token held by `holder` (a connection's identifier) ends
  // with that connection.
  std::optional<std::string> beginProxyLifecycleTransaction(std::optional<std::uint64_t> holder = std::nullopt);
  // On the queue.
  bool endProxyLifecycleTransaction(const std::string& token);
  // Main thread, when the connection `holder` has closed: its open tokens end.
  void endProxyLifecycleTransactionsOfClosedConnection(std::uint64_t holder);
  bool holdsProxyLifecycleTransaction(std::uint64_t holder);

  // --- Termination lease, on the main thread (lifecycle/termination_lease.cc)

  void cancelPendingApplicationTerminationIfNeeded(const std::string& identifier);
  void resetCommittedApplicationTermination();

  // --- Termination sequence (lifecycle/termination_sequence.cc) -------------

  // Main thread; hands its work to the queue and waits.
  bool prepareForSafeApplicationTermination();
  // On the queue: it reads the tracked-core table.
  std::optional<std::string> runtimeDirectoryForTermination(const std::optional<std::string>& proxyStateURL);
  bool performTerminationCleanupIfLeaseOwner(const std::function<void()>& cleanup);

  // --- Recovery at start (lifecycle/proxy_recovery.cc) ---------------------

  // Main thread, once the lease is taken and before the channel opens: a
  // primary queues the restore of a snapshot left behind as the queue's
  // first work. A secondary never reads the snapshot.
  void enqueueProxyRecoveryIfPrimary();
};

}  // namespace talven::app
