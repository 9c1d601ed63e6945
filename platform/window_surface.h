// What a desktop backend draws for a window, and the values a window and
// its surface share: its colour, its frame and its content.
#pragma once

#include <string>

namespace talven::platform {

struct Color {
  double red = 0, green = 0, blue = 0, alpha = 1;
  static Color fromSRGB(double red, double green, double blue, double alpha) {
    return Color{red, green, blue, alpha};
  }
  bool operator==(const Color&) const = default;
};

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

class ViewController {
 public:
  virtual ~ViewController() = default;
  // The size of the controller's view. A new view has not been laid out
  // yet, so it has none.
  virtual Rect viewFrame() const { return {}; }
  // The toolkit's widget that draws this controller's content, or null when
  // it draws nothing (the interface module is not part of the host).
  virtual void* nativeView() const { return nullptr; }
};

// What a desktop backend draws for one window. The window keeps its own
// record of everything set on it, so when the display goes away (the
// surface detaches) it carries on as a headless window with the same state.
// Main thread only.
class WindowSurface {
 public:
  virtual ~WindowSurface() = default;
  // False once the display it drew on has gone.
  virtual bool isAttached() const = 0;
  virtual void setTitle(const std::string& title, bool titleVisible) = 0;
  virtual void setBackgroundColor(Color color) = 0;
  virtual void setFrame(Rect frame) = 0;
  virtual void setContentView(ViewController* controller) = 0;
  virtual void orderOut() = 0;
  virtual void makeKeyAndOrderFront() = 0;
  virtual void miniaturize() = 0;
  virtual void deminiaturize() = 0;
  virtual bool isMiniaturized() const = 0;
  virtual bool canBecomeKeyWindow() const = 0;
  virtual bool canBecomeMainWindow() const = 0;
  virtual void setCanBecomeKeyAndMain(bool key, bool main) = 0;
};

}  // namespace talven::platform
