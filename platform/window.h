// A headless window: it holds what the host sets on it and answers what the
// host asks. A desktop backend may later draw it.
#pragma once

#include <cstdint>
#include <memory>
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

inline constexpr std::uint64_t kWindowStyleMaskTitled = 1 << 0;
inline constexpr std::uint64_t kWindowStyleMaskClosable = 1 << 1;
inline constexpr std::uint64_t kWindowStyleMaskMiniaturizable = 1 << 2;
inline constexpr std::uint64_t kWindowStyleMaskResizable = 1 << 3;
inline constexpr std::uint64_t kWindowStyleMaskFullSizeContentView = 1 << 15;

inline constexpr int kWindowTitleVisible = 0;
inline constexpr int kWindowTitleHidden = 1;
inline constexpr int kTitlebarSeparatorStyleAutomatic = 0;
inline constexpr int kTitlebarSeparatorStyleNone = 1;

// The separator style exists from macOS 11; on Linux it always does.
bool titlebarSeparatorStyleAvailable();

class ViewController {
 public:
  virtual ~ViewController() = default;
  // The size of the controller's view. A new view has not been laid out
  // yet, so it has none.
  virtual Rect viewFrame() const { return {}; }
};

class Window {
 public:
  Window(Rect contentRect, std::uint64_t styleMask) : frame_(contentRect), styleMask_(styleMask) {}
  virtual ~Window() = default;
  // The set-up after the interface file is loaded; subclasses call it once.
  virtual void awakeFromNib() { ++awakeFromNibCount_; }
  int awakeFromNibCount() const { return awakeFromNibCount_; }

  void setTitle(std::string title) { title_ = std::move(title); }
  const std::string& title() const { return title_; }
  void setTitleVisibility(int visibility) { titleVisibility_ = visibility; }
  int titleVisibility() const { return titleVisibility_; }
  void setTitlebarAppearsTransparent(bool transparent) { titlebarAppearsTransparent_ = transparent; }
  bool titlebarAppearsTransparent() const { return titlebarAppearsTransparent_; }
  void setStyleMask(std::uint64_t mask) { styleMask_ = mask; }
  std::uint64_t styleMask() const { return styleMask_; }
  void setBackgroundColor(Color color) { backgroundColor_ = color; }
  Color backgroundColor() const { return backgroundColor_; }
  void setTitlebarSeparatorStyle(int style) { titlebarSeparatorStyle_ = style; }
  int titlebarSeparatorStyle() const { return titlebarSeparatorStyle_; }

  Rect frame() const { return frame_; }
  void setFrame(Rect frame, bool /*display*/) { frame_ = frame; }
  // The window owns its content view controller, and takes the size of its
  // view, as AppKit resizes a window to fit its content view controller.
  void setContentViewController(std::unique_ptr<ViewController> controller) {
    if (controller) {
      frame_.width = controller->viewFrame().width;
      frame_.height = controller->viewFrame().height;
    }
    contentViewController_ = std::move(controller);
  }
  ViewController* contentViewController() const { return contentViewController_.get(); }

  bool isVisible() const { return visible_; }
  void orderOut() { visible_ = false; }
  void makeKeyAndOrderFront() { visible_ = true; key_ = true; }
  bool isKeyWindow() const { return key_; }
  bool isMiniaturized() const { return miniaturized_; }
  void miniaturize() { miniaturized_ = true; }
  void deminiaturize() { miniaturized_ = false; }
  virtual bool canBecomeKeyWindow() const { return canBecomeKey_; }
  virtual bool canBecomeMainWindow() const { return canBecomeMain_; }
  // For a window that may not become key or main (a panel, in tests).
  void setCanBecomeKeyAndMain(bool key, bool main) { canBecomeKey_ = key; canBecomeMain_ = main; }

 private:
  std::string title_ = "TALVEN";
  int titleVisibility_ = kWindowTitleVisible;
  bool titlebarAppearsTransparent_ = false;
  Rect frame_;
  std::uint64_t styleMask_;
  Color backgroundColor_{0.93, 0.93, 0.93, 1};
  int titlebarSeparatorStyle_ = kTitlebarSeparatorStyleAutomatic;
  std::unique_ptr<ViewController> contentViewController_;
  bool visible_ = true;
  bool key_ = false;
  bool miniaturized_ = false;
  bool canBecomeKey_ = true;
  bool canBecomeMain_ = true;
  int awakeFromNibCount_ = 0;
};

}  // namespace talven::platform
