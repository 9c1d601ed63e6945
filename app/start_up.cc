#include "app/start_up.h"

#include <memory>

#include "app/app_delegate.h"
#include "app/core_process_channel.h"
#include "app/ui_plugin_registration.h"
#include "channel/core_process_socket.h"
#include "lifecycle/failure_alerts.h"
#include "platform/application.h"
#include "platform/flutter/view_controller.h"
#include "platform/main_queue.h"

namespace talven::app {

namespace {

// After the current call returns, so the set-up finishes first.
void scheduleTermination() {
  platform::postToMainQueue([] { platform::Application::shared().terminate(); });
}

// The window of a start that goes no further: hidden, and the application
// asked to quit.
void endStart(platform::Window& window, const std::function<void()>& finishWindowSetUp) {
  finishWindowSetUp();
  window.orderOut();
}

}  // namespace

void runStartUp(platform::Window& window, const std::function<void()>& finishWindowSetUp) {
  auto& application = platform::Application::shared();
  auto* delegate = dynamic_cast<AppDelegate*>(application.delegate());
  if (delegate == nullptr) {
    endStart(window, finishWindowSetUp);
    scheduleTermination();
    return;
  }
  delegate->setMainWindow(&window);

  // 1. The instance lease: only the primary goes on.
  if (const auto lease = delegate->takeInstanceLease(); lease != lifecycle::InstanceLeaseOutcome::primary) {
    endStart(window, finishWindowSetUp);
    if (lease == lifecycle::InstanceLeaseOutcome::secondary) {
      delegate->requestPrimaryInstanceActivation();
    } else {
      // No primary to hand over to, and this process may not be one; on a
      // desktop the user sees why, not only the log.
      lifecycle::presentInstanceLockFailure(delegate->instanceLease.unavailableReason());
      application.setExitStatus(1);
    }
    scheduleTermination();
    return;
  }

  // 2. The recovery, before anything can queue work, so every call of the
  // interface waits for the proxy left behind by a host that ended without
  // a quit.
  delegate->enqueueProxyRecoveryIfPrimary();

  // 3. The interface in the window, its plug-ins, and the channel.
  auto viewController = std::make_unique<platform::flutter::FlutterViewController>();
  auto* controller = viewController.get();
  const platform::Rect frameBeforeContent = window.frame();
  window.setContentViewController(std::move(viewController));
  window.setFrame(frameBeforeContent, true);
  registerUIPlugins(*controller);
  delegate->coreProcessChannel = startCoreProcessChannel(
      {delegate->ownedCoreProcesses, *delegate->terminationLease, *delegate->coreProcessOperationQueue},
      channel::coreProcessSocketPath());
  finishWindowSetUp();
}

}  // namespace talven::app
