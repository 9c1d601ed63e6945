// The main window: it gives the interface its window, decides at load time
// whether this process is the primary instance, and opens the channel.
#pragma once

#include "platform/window.h"

namespace talven::app {

class MainFlutterWindow : public platform::Window {
 public:
  MainFlutterWindow(platform::Rect contentRect, std::uint64_t styleMask) : platform::Window(contentRect, styleMask) {}

  // sRGB 24/255, 27/255, 59/255, opaque; made once, on first use.
  static const platform::Color& integratedBackgroundColor();

  void configureIntegratedTitlebar();
  // The primary instance builds the interface and the channel; a secondary
  // one hides, asks the primary to come forward and quits. The base class's
  // set-up runs exactly once on every path.
  void awakeFromNib() override;
};

}  // namespace talven::app
