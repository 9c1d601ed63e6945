// A program of the desktop tests': the platform layer on the X server that
// DISPLAY names, with one window. Once the window is up it says "ready" and
// waits, inside one of the toolkit's own callbacks, for a line on standard
// input, which comes when the X server has been ended. It then makes a
// request that needs the server's reply. That call must never return; the
// host's own work must go on and end the process with status 0, and the
// toolkit must never run again.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>

#include "platform/application.h"
#include "platform/desktop_backend.h"
#include "platform/main_queue.h"
#include "platform/window.h"

namespace {

using namespace talven::platform;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

gboolean afterTheLoss(gpointer) {
  say("the toolkit ran after the loss");
  return G_SOURCE_REMOVE;
}

gboolean waitForTheLoss(gpointer) {
  say("ready");
  char byte;
  if (::read(STDIN_FILENO, &byte, 1) != 1) return G_SOURCE_REMOVE;
  g_timeout_add(50, afterTheLoss, nullptr);
  postToMainQueueAfter(0.3, [] {
    say("the host went on");
    Application::shared().terminate();
  });
  XSync(gdk_x11_display_get_xdisplay(gdk_display_get_default()), False);
  say("the toolkit's call returned");
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  chooseDesktopBackend(argc, argv);
  if (desktopBackend() == nullptr) {
    say("no display");
    return 2;
  }
  talven::platform::Window window(Rect{0, 0, 320, 200}, kWindowStyleMaskTitled);
  window.makeKeyAndOrderFront();
  g_timeout_add(200, waitForTheLoss, nullptr);
  return Application::shared().run();
}
