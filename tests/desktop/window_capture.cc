// Writes a PNG of one window as the X server shows it, for a reader to look
// at. Waits up to 30 seconds for the window to be on screen.
//   talven-window-capture --title TITLE OUT.png
//   talven-window-capture --pid PID OUT.png      (the process's main window)
//   talven-window-capture --screen OUT.png
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/desktop/x_server.h"
#include "tests/support/test_support.h"

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 3 && std::string(argv[1]) == "--screen")) {
    std::fprintf(stderr, "usage: %s --title TITLE | --pid PID | --screen OUT.png\n", argv[0]);
    return 2;
  }
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  const std::string how = argv[1];
  const std::string out = argv[argc - 1];
  const char* name = std::getenv("DISPLAY");
  talven::testing::XClient client(name != nullptr ? name : "");
  ::Window target = 0;
  if (how == "--screen") {
    target = DefaultRootWindow(client.display());
  } else {
    talven::testing::waitUntil([&] {
      target = how == "--title" ? client.findViewable(argv[2]) : client.findOfProcess(std::atol(argv[2]));
      return target != 0 && client.isViewable(target);
    });
  }
  if (target == 0) {
    std::fprintf(stderr, "no such window on screen\n");
    return 1;
  }
  // Let the window finish drawing before it is read.
  for (int pass = 0; pass < 50; ++pass) g_main_context_iteration(nullptr, FALSE);
  XSync(client.display(), False);
  GdkWindow* window = gdk_x11_window_foreign_new_for_display(gdk_display_get_default(), target);
  GdkPixbuf* picture =
      gdk_pixbuf_get_from_window(window, 0, 0, gdk_window_get_width(window), gdk_window_get_height(window));
  if (picture == nullptr || !gdk_pixbuf_save(picture, out.c_str(), "png", nullptr, nullptr)) {
    std::fprintf(stderr, "could not write %s\n", out.c_str());
    return 1;
  }
  return 0;
}
