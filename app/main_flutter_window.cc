#include "app/main_flutter_window.h"

#include "app/start_up.h"

namespace talven::app {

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
  runStartUp(*this, [this] { platform::Window::awakeFromNib(); });
}

}  // namespace talven::app
