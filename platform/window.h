// A window: it holds what the host sets on it and answers what the host asks.
// When a desktop backend serves, a surface of that backend draws it as well.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/window_surface.h"

namespace talven::platform {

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

class Window {
 public:
  // Draws on the desktop when a desktop backend serves; headless otherwise.
  Window(Rect contentRect, std::uint64_t styleMask);
  virtual ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;
  // The set-up after the interface file is loaded; subclasses call it once.
  virtual void awakeFromNib() { ++awakeFromNibCount_; }
  int awakeFromNibCount() const { return awakeFromNibCount_; }

  void setTitle(std::string title);
  const std::string& title() const { return title_; }
  void setTitleVisibility(int visibility);
  int titleVisibility() const { return titleVisibility_; }
  void setTitlebarAppearsTransparent(bool transparent) { titlebarAppearsTransparent_ = transparent; }
  bool titlebarAppearsTransparent() const { return titlebarAppearsTransparent_; }
  void setStyleMask(std::uint64_t mask) { styleMask_ = mask; }
  std::uint64_t styleMask() const { return styleMask_; }
  void setBackgroundColor(Color color);
  Color backgroundColor() const { return backgroundColor_; }
  void setTitlebarSeparatorStyle(int style) { titlebarSeparatorStyle_ = style; }
  int titlebarSeparatorStyle() const { return titlebarSeparatorStyle_; }

  Rect frame() const { return frame_; }
  void setFrame(Rect frame, bool display);
  // The window owns its content view controller.
  void setContentViewController(std::unique_ptr<ViewController> controller);
  ViewController* contentViewController() const { return contentViewController_.get(); }

  bool isVisible() const { return visible_; }
  void orderOut();
  void makeKeyAndOrderFront();
  bool isKeyWindow() const { return key_; }
  // These three answer from the drawn window while there is one: a person
  // may have iconified it, which the host learns only from there.
  bool isMiniaturized() const;
  void miniaturize();
  void deminiaturize();
  virtual bool canBecomeKeyWindow() const;
  virtual bool canBecomeMainWindow() const;
  // For a window that may not become key or main (a panel, in tests).
  void setCanBecomeKeyAndMain(bool key, bool main);

  // The desktop backend's surface while it is attached; null when headless.
  WindowSurface* surface() const { return surface_ && surface_->isAttached() ? surface_.get() : nullptr; }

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
  std::unique_ptr<WindowSurface> surface_;  // declared last: it may refer to the controller above
};

}  // namespace talven::platform
