#include "app/main_flutter_window.h"

#include <memory>

#include "app/app_delegate.h"
#include "app/core_process_channel.h"
#include "app/ui_plugin_registration.h"
#include "channel/core_process_socket.h"
#include "platform/application.h"
#include "platform/flutter/view_controller.h"
#include "platform/main_queue.h"

namespace talven::app {

namespace {

void scheduleTermination() {
  platform::postToMainQueue([] { platform::Application::shared().terminate(); });
}

}  // namespace

const platform::Color& MainFlutterWindow::integratedBackgroundColor() {
  static const platform::Color color = platform::Color::fromSRGB(24.0 / 255.0, 27.0 / 255.0, 59.0 / 255.0, 1.0);
  return color;
}

void MainFlutterWindow::configureIntegratedTitlebar() {
  setTitle("");
  setTitleVisibility(platform::kWindowTitleHidden);
  setTitlebarAppearsTransparent(true);
  setStyleMask(styleMask() | platform::kWindowStyleMaskFullSizeContentView);
  setBackgroundColor(integratedBackgroundColor());
  if (platform::titlebarSeparatorStyleAvailable()) setTitlebarSeparatorStyle(platform::kTitlebarSeparatorStyleNone);
}

void MainFlutterWindow::awakeFromNib() {
  configureIntegratedTitlebar();

  auto* delegate = dynamic_cast<AppDelegate*>(platform::Application::shared().delegate());
  if (delegate == nullptr) {
    platform::Window::awakeFromNib();
    orderOut();
    scheduleTermination();
    return;
  }

  if (const auto lease = delegate->takeInstanceLease(); lease != lifecycle::InstanceLeaseOutcome::primary) {
    platform::Window::awakeFromNib();
    orderOut();
    if (lease == lifecycle::InstanceLeaseOutcome::secondary) {
      delegate->requestPrimaryInstanceActivation();
    } else {
      // No primary to hand over to, and this process may not be one; on a
      // desktop the user sees why, not only the log.
      lifecycle::presentInstanceLockFailure(delegate->instanceLease.unavailableReason());
      platform::Application::shared().setExitStatus(1);
    }
    scheduleTermination();
    return;
  }
  // Before anything can queue work, so every call of the interface waits
  // for the proxy left behind by a host that ended without a quit.
  delegate->enqueueProxyRecoveryIfPrimary();

  auto viewController = std::make_unique<platform::flutter::FlutterViewController>();
  auto* controller = viewController.get();
  const platform::Rect frameBeforeContent = frame();
  setContentViewController(std::move(viewController));
  setFrame(frameBeforeContent, true);
  registerUIPlugins(*controller);
  delegate->coreProcessChannel = startCoreProcessChannel(
      {delegate->ownedCoreProcesses, *delegate->terminationLease, *delegate->coreProcessOperationQueue},
      channel::coreProcessSocketPath());
  platform::Window::awakeFromNib();
}

}  // namespace talven::app
