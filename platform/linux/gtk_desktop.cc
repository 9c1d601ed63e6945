#include "platform/linux/gtk_desktop.h"

#include <X11/Xlib.h>
#include <gdk/gdkwayland.h>
#include <gdk/gdkx.h>

#include "platform/build_settings.h"
#include "platform/linux/window_gtk.h"
#include "platform/log.h"
#include "platform/application.h"
#include "platform/main_queue.h"

namespace talven::platform {

namespace {

GtkDesktop* openDesktop = nullptr;

// GDK's own handler ends the process when the X server goes away, which
// would lose a quit decision and the core's orderly stop. This one returns,
// so that the exit handler below is called.
int onDisplayIOError(Display*) { return 0; }

// Called inside the X library's failed call, wherever it was made from.
// Returning would hand the toolkit a reply that never came, which it reads
// as if it had; so this never returns, and the host's life goes on from
// here with the toolkit stopped where it stood.
void onDisplayIOErrorExit(Display*, void*) {
  if (openDesktop != nullptr) openDesktop->noteDisplayLost();
  // Told once the loop below runs, after a quit check frozen under this
  // call has been settled.
  postToMainQueue([] { Application::shared().displayWasLost(); });
  Application::shared().finishFromHere();
}

// A Wayland compositor first, then an X server, as the toolkit itself would
// choose; GDK_BACKEND, when set, narrows or reorders that choice as it does
// for any GTK program.
constexpr const char kBackends[] = "wayland,x11";

}  // namespace

std::unique_ptr<GtkDesktop> GtkDesktop::open(int& argc, char**& argv) {
  if (openDesktop != nullptr) return nullptr;
  // The host's own parsing and formatting stay in the C locale.
  gtk_disable_setlocale();
  gdk_set_allowed_backends(kBackends);
  // On Wayland the program name is every toplevel's app_id, by which the
  // compositor finds the desktop entry named after the application and, in
  // it, the icon.
  g_set_prgname(kApplicationIdentifier);
  if (!gtk_init_check(&argc, &argv)) return nullptr;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !(GDK_IS_X11_DISPLAY(display) || GDK_IS_WAYLAND_DISPLAY(display))) return nullptr;
  // WM_CLASS of the windows: the application identifier both as instance
  // and as class, as the desktop entry's StartupWMClass names it. Set after
  // the toolkit's start, which would capitalise it.
  gdk_set_program_class(kApplicationIdentifier);
  // Every window's icon: the installed one named after the application, as
  // the desktop entry names it.
  gtk_window_set_default_icon_name(kApplicationIdentifier);
  std::unique_ptr<GtkDesktop> desktop(new GtkDesktop(display));
  openDesktop = desktop.get();
  if (GDK_IS_X11_DISPLAY(display)) {
    XSetIOErrorHandler(onDisplayIOError);
    XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), onDisplayIOErrorExit, nullptr);
  } else {
    desktop->watchCompositor();
  }
  return desktop;
}

// The toolkit's Wayland event source ends the process with _exit(1) once it
// reads, or flushes to, a connection whose compositor has gone: no quit, the
// proxy left pointing at the core. So the host watches the connection's
// descriptor itself, above the toolkit's pass, and runs no pass once it has
// hung up.
void GtkDesktop::watchCompositor() {
  const int descriptor = wl_display_get_fd(gdk_wayland_display_get_wl_display(display_));
  compositorWatch_ = std::make_unique<DisplayConnectionWatch>(descriptor, [this] { compositorWentAway(); });
  toolkitLoop_.setPassGuard([this] { return !compositorWatch_->hasEnded(); });
}

// As after the X library's failed call: the toolkit is left where it stands
// and the host's life goes on from here, a quit check that this cut short
// settled.
void GtkDesktop::compositorWentAway() {
  noteDisplayLost();
  postToMainQueue([] { Application::shared().displayWasLost(); });
  Application::shared().finishFromHere();
}

GtkDesktop::~GtkDesktop() {
  if (openDesktop == this) openDesktop = nullptr;
}

std::unique_ptr<WindowSurface> GtkDesktop::makeWindowSurface(Window& window) {
  if (displayLost_) return nullptr;
  return std::make_unique<GtkWindowSurface>(*this, window);
}

// Nothing calls the toolkit from here on: its calls would go to the dead
// connection and come back with replies it never got. Its loop stops, its
// objects are forgotten rather than destroyed, and windows and alerts go on
// headless.
void GtkDesktop::noteDisplayLost() {
  if (displayLost_) return;
  displayLost_ = true;
  toolkitLoop_.stop();
  for (GtkWindowSurface* surface : surfaces_) surface->abandon();
  dialogs_.clear();
  log("[AppDelegate] The connection to the display was lost; windows and alerts go on without it");
}

}  // namespace talven::platform
