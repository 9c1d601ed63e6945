// The backend choice: GTK 3 on a Wayland compositor or an X display when one
// can be opened, headless otherwise.
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/application.h"
#include "platform/desktop_backend.h"
#include "platform/linux/display_connection_linux.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/log.h"
#include "platform/main_queue.h"

namespace talven::platform {

namespace {

// Windows refer to the backend for as long as the process lives, so it is
// never destroyed, not even at exit.
DesktopBackend* chosenBackend = nullptr;
bool backendChosen = false;
// A headless host's watch on the session's display server, for the
// process's life.
DisplayConnectionWatch* sessionWatch = nullptr;

// Whether the toolkit was let try `backend`: GDK_BACKEND, when set, names
// the ones it tries ("*" any), among those the host allows.
bool toolkitTried(std::string_view backend) {
  const char* chosen = std::getenv("GDK_BACKEND");
  if (chosen == nullptr || *chosen == '\0') return true;
  std::string_view list(chosen);
  while (!list.empty()) {
    const auto comma = list.find(',');
    const std::string_view entry = list.substr(0, comma);
    if (entry == backend || entry == "*") return true;
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return false;
}

// No display to draw on: one line says what was tried and why each failed.
// A display server that does answer (one the toolkit was not let use, or
// could not use) is still the session's: the host ends with it, as a host
// with windows there would.
void runHeadlessBesideTheSession() {
  // Kept for the process's life, as its connections are.
  static const struct {
    DisplayServerConnection connection;
    const char* backend;
  } servers[] = {{DisplayServerConnection::toWaylandCompositor(), "wayland"},
                 {DisplayServerConnection::toXServer(), "x11"}};
  std::string tried;
  const DisplayServerConnection* live = nullptr;
  for (const auto& [connection, backend] : servers) {
    if (!tried.empty()) tried += "; ";
    tried += connection.description() + ": ";
    if (connection.descriptor() < 0) {
      tried += connection.failure();
      continue;
    }
    tried += toolkitTried(backend) ? "answers, but the toolkit could not open it" : "answers, but GDK_BACKEND leaves it out";
    if (live == nullptr) live = &connection;
  }
  std::string line = "[AppDelegate] No display could be opened, so windows and alerts go on headless: " + tried;
  if (live != nullptr) {
    line += "; the host ends when " + live->description() + " ends, as the session does";
    sessionWatch = new DisplayConnectionWatch(live->descriptor(), [] {
      log("[AppDelegate] The session's display server has gone");
      postToMainQueue([] { Application::shared().displayWasLost(); });
    });
  }
  log(line);
}

}  // namespace

void chooseDesktopBackend(int& argc, char**& argv) {
  if (backendChosen) return;
  backendChosen = true;
  chosenBackend = GtkDesktop::open(argc, argv).release();
  if (chosenBackend == nullptr) runHeadlessBesideTheSession();
}

DesktopBackend* desktopBackend() { return chosenBackend; }

}  // namespace talven::platform
