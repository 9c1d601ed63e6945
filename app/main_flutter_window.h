// The main window: it gives the interface its window, and its set-up runs
// the host's start (app/start_up.h).
#pragma once

#include "platform/window.h"

namespace talven::app {

class MainFlutterWindow : public platform::Window {
 public:
  MainFlutterWindow(platform::Rect contentRect, std::uint64_t styleMask) : platform::Window(contentRect, styleMask) {}

  // sRGB 24/255, 27/255, 59/255, opaque; made once, on first use.
  static const platform::Color& integratedBackgroundColor();

  void configureIntegratedTitlebar();
  // The title bar first, then the start-up sequence. The base class's
  // set-up runs exactly once on every path.
  void awakeFromNib() override;
};

}  // namespace talven::app
