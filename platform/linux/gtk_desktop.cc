#include "platform/linux/gtk_desktop.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <vector>

#include "platform/build_settings.h"
#include "platform/linux/window_gtk.h"
#include "platform/log.h"
#include "platform/main_queue.h"

namespace talven::platform {

namespace {

GtkDesktop* openDesktop = nullptr;

// GDK's own handler ends the process when the X server goes away, which
// would lose a quit decision and the core's orderly stop. This one notes
// the loss and returns; the exit handler below returning too keeps the
// process alive, and every later call on that connection returns at once.
int onDisplayIOError(Display*) {
  if (openDesktop != nullptr) openDesktop->noteDisplayLost();
  return 0;
}

void onDisplayIOErrorExit(Display*, void*) {}

}  // namespace

std::unique_ptr<GtkDesktop> GtkDesktop::open(int& argc, char**& argv) {
  if (openDesktop != nullptr) return nullptr;
  // The host's own parsing and formatting stay in the C locale.
  gtk_disable_setlocale();
  // The X window's pid and class are what the desktop and its launcher go
  // by, and the display-loss handling below is the X library's.
  gdk_set_allowed_backends("x11");
  g_set_prgname(kApplicationIdentifier);
  if (!gtk_init_check(&argc, &argv)) return nullptr;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  // WM_CLASS of the windows: the application identifier both as instance
  // and as class, as the desktop entry's StartupWMClass names it. Set after
  // the toolkit's start, which would capitalise it.
  gdk_set_program_class(kApplicationIdentifier);
  std::unique_ptr<GtkDesktop> desktop(new GtkDesktop(display));
  openDesktop = desktop.get();
  XSetIOErrorHandler(onDisplayIOError);
  XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), onDisplayIOErrorExit, nullptr);
  return desktop;
}

GtkDesktop::~GtkDesktop() {
  if (openDesktop == this) openDesktop = nullptr;
}

std::unique_ptr<WindowSurface> GtkDesktop::makeWindowSurface(Window& window) {
  if (displayLost_) return nullptr;
  return std::make_unique<GtkWindowSurface>(*this, window);
}

void GtkDesktop::noteDisplayLost() {
  if (displayLost_) return;
  displayLost_ = true;
  // Not inside the X library's failed call: on the next pass of the loop.
  postToMainQueue([this] { fallBackToHeadless(); });
}

void GtkDesktop::fallBackToHeadless() {
  log("[AppDelegate] The connection to the display was lost; windows and alerts go on without it");
  for (GtkWindowSurface* surface : std::vector<GtkWindowSurface*>(surfaces_.begin(), surfaces_.end())) {
    surface->detach();
  }
  for (GtkWidget* dialog : std::vector<GtkWidget*>(dialogs_.begin(), dialogs_.end())) gtk_widget_destroy(dialog);
  gdk_display_close(display_);
  display_ = nullptr;
}

}  // namespace talven::platform
