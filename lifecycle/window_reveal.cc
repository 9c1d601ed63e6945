#include "lifecycle/window_reveal.h"

namespace talven::lifecycle {

bool handleApplicationReopen(const std::function<void()>& reveal) {
  reveal();
  return true;
}

platform::Window* mainWindowToReveal(platform::Application& application, const MainWindowTest& isMainWindow) {
  for (auto* window : application.windows()) {
    if (isMainWindow(*window)) return window;
  }
  for (auto* window : application.windows()) {
    if (window->canBecomeKeyWindow() || window->canBecomeMainWindow()) return window;
  }
  return nullptr;
}

bool revealMainWindow(platform::Application& application, const MainWindowTest& isMainWindow) {
  application.unhide();
  application.activateIgnoringOtherApps();
  auto* chosen = mainWindowToReveal(application, isMainWindow);
  return chosen != nullptr && revealWindow(chosen);
}

bool revealWindow(WindowRevealTarget* window) {
  if (window == nullptr) return false;
  if (window->isMiniaturized()) window->deminiaturize();
  window->makeKeyAndOrderFront();
  return true;
}

}  // namespace talven::lifecycle
