#include "platform/window.h"

#include "platform/desktop_backend.h"

namespace talven::platform {

Window::Window(Rect contentRect, std::uint64_t styleMask) : frame_(contentRect), styleMask_(styleMask) {
  if (DesktopBackend* backend = desktopBackend()) surface_ = backend->makeWindowSurface(*this);
}

Window::~Window() = default;

void Window::setTitle(std::string title) {
  title_ = std::move(title);
  if (auto* drawn = surface()) drawn->setTitle(title_, titleVisibility_ == kWindowTitleVisible);
}

void Window::setTitleVisibility(int visibility) {
  titleVisibility_ = visibility;
  if (auto* drawn = surface()) drawn->setTitle(title_, titleVisibility_ == kWindowTitleVisible);
}

void Window::setBackgroundColor(Color color) {
  backgroundColor_ = color;
  if (auto* drawn = surface()) drawn->setBackgroundColor(color);
}

void Window::setFrame(Rect frame, bool) {
  frame_ = frame;
  if (auto* drawn = surface()) drawn->setFrame(frame);
}

// As AppKit does, the window takes the size of its new content view.
void Window::setContentViewController(std::unique_ptr<ViewController> controller) {
  if (controller) {
    frame_.width = controller->viewFrame().width;
    frame_.height = controller->viewFrame().height;
  }
  // The surface lets go of the old view before its controller is destroyed.
  if (auto* drawn = surface()) {
    drawn->setContentView(controller.get());
    if (controller) drawn->setFrame(frame_);
  }
  contentViewController_ = std::move(controller);
}

void Window::orderOut() {
  visible_ = false;
  if (auto* drawn = surface()) drawn->orderOut();
}

void Window::makeKeyAndOrderFront() {
  visible_ = true;
  key_ = true;
  if (auto* drawn = surface()) drawn->makeKeyAndOrderFront();
}

bool Window::isMiniaturized() const {
  if (auto* drawn = surface()) return drawn->isMiniaturized();
  return miniaturized_;
}

void Window::miniaturize() {
  miniaturized_ = true;
  if (auto* drawn = surface()) drawn->miniaturize();
}

void Window::deminiaturize() {
  miniaturized_ = false;
  if (auto* drawn = surface()) drawn->deminiaturize();
}

bool Window::canBecomeKeyWindow() const {
  if (auto* drawn = surface()) return drawn->canBecomeKeyWindow();
  return canBecomeKey_;
}

bool Window::canBecomeMainWindow() const {
  if (auto* drawn = surface()) return drawn->canBecomeMainWindow();
  return canBecomeMain_;
}

void Window::setCanBecomeKeyAndMain(bool key, bool main) {
  canBecomeKey_ = key;
  canBecomeMain_ = main;
  if (auto* drawn = surface()) drawn->setCanBecomeKeyAndMain(key, main);
}

}  // namespace talven::platform
