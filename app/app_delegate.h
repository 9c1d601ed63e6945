// The application delegate: the host's subsystems, and the table of contents
// of its operations. Each operation forwards to the subsystem that owns its
// state, named beside its group.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core_process_channel.h"
#include "core/core_launcher.h"
#include "core/core_output_capture.h"
#include "core/core_terminator.h"
#include "core/owned_core_processes.h"
#include "core/runtime_directory.h"
#include "lifecycle/instance_lease.h"
#include "lifecycle/termination_lease.h"
#include "lifecycle/termination_sequence.h"
#include "platform/application.h"
#include "platform/serial_queue.h"

namespace talven::app {

class AppDelegate : public platform::ApplicationDelegate, public std::enable_shared_from_this<AppDelegate> {
 public:
  AppDelegate();
  ~AppDelegate() override;

  // --- State, in this order (app/app_delegate.cc builds it) ----------------

  // Held while this process is the primary instance.
  lifecycle::InstanceLease instanceLease;
  // Every launch, status, stop, record operation, identity listing,
  // transaction change and the termination work run here, one at a time.
  std::unique_ptr<platform::SerialQueue> coreProcessOperationQueue;
  // Tracked cores by standardised runtime directory; only touched on the queue.
  core::OwnedCoreProcesses ownedCoreProcesses;
  // The quit: the transactions' tokens and the quit's state, on the
  // application's main queue, replying through the application.
  std::shared_ptr<lifecycle::TerminationLease> terminationLease;
  lifecycle::TerminationSequence terminationSequence;
  // The channel once start-up has opened it, bound to the state above.
  std::unique_ptr<CoreProcessChannel> coreProcessChannel;

  // The window whose set-up ran the start (app/start_up.h): a reveal brings
  // it forward before any other.
  void setMainWindow(const platform::Window* window) { mainWindow_ = window; }
  bool isMainWindow(const platform::Window& window) const { return &window == mainWindow_; }

  // --- Answers to the framework, on the main thread (app/app_delegate.cc) ---

  bool applicationShouldTerminateAfterLastWindowClosed(platform::Application&) override;
  bool applicationSupportsSecureRestorableState(platform::Application&) override;
  bool applicationShouldHandleReopen(platform::Application& application, bool hasVisibleWindows) override;
  platform::TerminateReply applicationShouldTerminate(platform::Application&) override;
  void applicationWillTerminate() override;
  bool applicationDidAbandonTerminationCheck(platform::Application&) override;
  void applicationDidLoseDisplay(platform::Application&) override;

  // --- The operation queue (app/app_delegate.cc) ----------------------------

  void enqueueCoreProcessOperation(std::function<void()> work);
  // Never from the queue itself.
  void performCoreProcessOperationAndWait(const std::function<void()>& work);

  // --- Tracked cores: ownedCoreProcesses (core/owned_core_processes.h) ------

  // Each takes the runtime directory as the channel standardised it.
  core::CoreLaunchOutcome launchOwnedCore(const core::RuntimeDirectory& directory,
                                         const core::CoreLaunchOptions& options = {});
  bool terminateOwnedCore(const std::optional<core::RuntimeDirectory>& directory,
                          const core::CoreTerminationOptions& options = {});
  bool terminateOwnedCoreRecord(const core::RuntimeDirectory& directory, const std::string& expectedContents,
                                const core::CoreTerminationOptions& options = {});

  // A core's status, its record's removal and the transactions are the
  // channel's own calls into the table and the termination lease
  // (app/core_process_channel.cc); nothing here forwards them.

  // --- Single-instance lease, on the main thread: instanceLease (lifecycle/instance_lease.h)

  bool ownsInstanceLease() const { return instanceLease.owns(); }
  bool acquireInstanceLease(const std::optional<std::string>& lockPath = std::nullopt);
  // The same, telling a lock held by a living primary from one that could
  // not be taken at all (logged).
  lifecycle::InstanceLeaseOutcome takeInstanceLease(const std::optional<std::string>& lockPath = std::nullopt);
  void requestPrimaryInstanceActivation();
  // `startupToken` is what the second start sent: used only as its
  // startup-notification token, when it is an acceptable one.
  void handlePrimaryInstanceActivation(const std::string& startupToken = {});
  void releaseInstanceLease();

  // --- Termination sequence: terminationSequence (lifecycle/termination_sequence.h)

  // Main thread; hands its work to the queue and waits.
  bool prepareForSafeApplicationTermination();

  // --- Recovery at start (lifecycle/proxy_recovery.h) -----------------------

  // Main thread, once the lease is taken and before the channel opens: a
  // primary queues the restore of a snapshot left behind as the queue's
  // first work. A secondary never reads the snapshot.
  void enqueueProxyRecoveryIfPrimary();

 private:
  lifecycle::MainWindowTest mainWindowTest() const;

  const platform::Window* mainWindow_ = nullptr;
};

}  // namespace talven::app
