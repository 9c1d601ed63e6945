// The GTK 3 desktop backend on a Wayland compositor or an X display: it opens
// the display, keeps the surfaces and dialogs drawn on it, and carries on
// headless when the display goes away.
#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <set>

#include "platform/alert.h"
#include "platform/desktop_backend.h"
#include "platform/window.h"
#include "platform/linux/display_connection_linux.h"
#include "platform/linux/toolkit_loop_linux.h"
#include "platform/linux/window_gtk.h"

namespace talven::platform {

class GtkDesktop final : public DesktopBackend, public GtkSurfaceHost {
 public:
  // Opens the display that the environment names (WAYLAND_DISPLAY, DISPLAY,
  // GDK_BACKEND, or a --display argument); null when none can be opened. At
  // most one exists.
  static std::unique_ptr<GtkDesktop> open(int& argc, char**& argv);
  ~GtkDesktop() override;
  GtkDesktop(const GtkDesktop&) = delete;
  GtkDesktop& operator=(const GtkDesktop&) = delete;

  std::unique_ptr<WindowSurface> makeWindowSurface(Window& window) override;
  bool beginAlertSheet(const Alert& alert, WindowSurface& parent) override;
  bool runAlertModal(const Alert& alert) override;

  // After every change the host makes to the toolkit's objects.
  void wakeToolkit() override { toolkitLoop_.wake(); }
  // Called inside the X library's failed call once the connection to the X
  // server has failed, or once the Wayland compositor's connection has hung
  // up.
  void noteDisplayLost();

  // Every surface and dialog registers here while it exists, so a lost
  // display can detach them all.
  void addSurface(GtkWindowSurface* surface) override { surfaces_.insert(surface); }
  void removeSurface(GtkWindowSurface* surface) override { surfaces_.erase(surface); }

 private:
  explicit GtkDesktop(GdkDisplay* display) : display_(display) {}
  void watchCompositor();
  [[noreturn]] void compositorWentAway();
  GtkWidget* showAlertDialog(const Alert& alert, GtkWindow* parent);
  // Raises a dialog shown for an equal alert; false when there is none.
  bool presentShownAlertAgain(const Alert& alert);

  GdkDisplay* display_;
  ToolkitLoop toolkitLoop_;
  // On Wayland only.
  std::unique_ptr<DisplayConnectionWatch> compositorWatch_;
  bool displayLost_ = false;
  std::set<GtkWindowSurface*> surfaces_;
  // Every dialog shown, with the alert it shows.
  std::map<GtkWidget*, Alert> dialogs_;
};

}  // namespace talven::platform
