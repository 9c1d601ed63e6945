// The desktop backend: what draws windows and alerts when a display can be
// opened. Nothing above platform/ knows whether one serves; windows and
// alerts ask here and stay headless without one.
#pragma once

#include <memory>

#include "platform/window_surface.h"

namespace talven::platform {

// Only referred to here: they are the backend's callers, above it.
class Window;
struct Alert;

class DesktopBackend {
 public:
  virtual ~DesktopBackend() = default;
  // Null once the display has gone: the window then stays headless.
  virtual std::unique_ptr<WindowSurface> makeWindowSurface(Window& window) = 0;
  // Shows the alert attached to `parent` and returns at once. False when it
  // could not be shown, so the caller falls back to the headless alert. An
  // equal alert that is still shown is presented again instead (both here
  // and in runAlertModal, which then returns at once): a refusal repeated
  // while its alert is up must not stack windows.
  virtual bool beginAlertSheet(const Alert& alert, WindowSurface& parent) = 0;
  // Shows the alert on its own and returns when a button was pressed or its
  // window was closed (true), or when it could not be shown or the display
  // went away before either (false, and the caller falls back).
  virtual bool runAlertModal(const Alert& alert) = 0;
};

// Opens the desktop backend when a display can be opened, once, on the main
// thread before any window exists. Without a display nothing changes: the
// headless backend serves. May consume the toolkit's own arguments.
void chooseDesktopBackend(int& argc, char**& argv);
// The backend chosen at start, or null when headless.
DesktopBackend* desktopBackend();

}  // namespace talven::platform
