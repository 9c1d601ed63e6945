#include "platform/alert.h"

#include "platform/desktop_backend.h"

namespace talven::platform {

// Whatever the desktop cannot show still reaches the log, so the reason for
// a refused quit is never lost with the display.
void Alert::beginSheetModalForWindow(Window& window) const {
  DesktopBackend* backend = desktopBackend();
  WindowSurface* parent = window.surface();
  if (backend != nullptr && parent != nullptr && backend->beginAlertSheet(*this, *parent)) return;
  showAlertHeadless(*this);
}

void Alert::runModal() const {
  DesktopBackend* backend = desktopBackend();
  if (backend != nullptr && backend->runAlertModal(*this)) return;
  showAlertHeadless(*this);
}

}  // namespace talven::platform
