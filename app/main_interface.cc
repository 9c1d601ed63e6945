#include "app/main_interface.h"

#include <memory>

#include "app/app_delegate.h"
#include "app/main_flutter_window.h"

namespace talven::app {

namespace {

// The interface's initial frame and style: a titled, closable,
// miniaturizable and resizable window.
constexpr platform::Rect kInitialFrame{0, 0, 1280, 800};
constexpr std::uint64_t kInitialStyleMask = platform::kWindowStyleMaskTitled | platform::kWindowStyleMaskClosable |
                                            platform::kWindowStyleMaskMiniaturizable |
                                            platform::kWindowStyleMaskResizable;

}  // namespace

void loadMainInterface(platform::Application& application) {
  // The top-level objects of the interface file live as long as the process
  // and are never destroyed: at exit the platform's own objects may already
  // be gone, and the termination sequence has done all the delegate's work.
  static auto* const delegate = new std::shared_ptr<AppDelegate>(std::make_shared<AppDelegate>());
  application.setDelegate(delegate->get());
  static auto* const window = new MainFlutterWindow(kInitialFrame, kInitialStyleMask);
  application.addWindow(window);
  window->awakeFromNib();
}

}  // namespace talven::app
