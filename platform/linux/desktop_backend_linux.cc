// The backend choice: GTK 3 on an X display when one can be opened,
// headless otherwise.
#include "platform/desktop_backend.h"
#include "platform/linux/gtk_desktop.h"

namespace talven::platform {

namespace {

// Windows refer to the backend for as long as the process lives, so it is
// never destroyed, not even at exit.
DesktopBackend* chosenBackend = nullptr;
bool backendChosen = false;

}  // namespace

void chooseDesktopBackend(int& argc, char**& argv) {
  if (backendChosen) return;
  backendChosen = true;
  chosenBackend = GtkDesktop::open(argc, argv).release();
}

DesktopBackend* desktopBackend() { return chosenBackend; }

}  // namespace talven::platform
