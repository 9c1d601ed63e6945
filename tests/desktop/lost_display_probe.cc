// A program of the desktop tests': the platform layer on the X server that
// DISPLAY names, with one window. Once the window is up it says "ready" and
// waits for a line on standard input, which comes when the X server has been
// ended. It then makes a request that needs the server's reply. That call
// must never return; the host's own work must go on and end the process
// with status 0, and the toolkit must never run again.
//   (no argument)  it waits inside one of the toolkit's own callbacks
//   quit-check     it waits inside the first quit check, which a SIGTERM
//                  starts; a second SIGTERM must ask again, and that check
//                  lets the quit go ahead
//   wayland        on the compositor that WAYLAND_DISPLAY names: it waits
//                  inside one of the toolkit's callbacks, then changes the
//                  window's title, a request that waits in the connection's
//                  buffer for the toolkit's next flush, and returns
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string_view>

#include "platform/application.h"
#include "platform/desktop_backend.h"
#include "platform/main_queue.h"
#include "platform/window.h"

namespace {

using namespace std::chrono_literals;
using namespace talven::platform;

void say(const char* line) {
  std::printf("%s\n", line);
  std::fflush(stdout);
}

gboolean afterTheLoss(gpointer) {
  say("the toolkit ran after the loss");
  return G_SOURCE_REMOVE;
}

// Waits for the line, then makes the request on the dead connection.
void requestAfterTheLoss() {
  char byte;
  if (::read(STDIN_FILENO, &byte, 1) != 1) return;
  g_timeout_add(50, afterTheLoss, nullptr);
  XSync(gdk_x11_display_get_xdisplay(gdk_display_get_default()), False);
  say("the toolkit's call returned");
}

// The request goes nowhere yet: the toolkit flushes it when it next
// prepares, and a flush to a compositor that has gone ends the process.
gboolean waitForTheCompositorsEnd(gpointer) {
  say("ready");
  postToMainQueueAfter(300ms, [] {
    say("the host went on");
    Application::shared().terminate();
  });
  char byte;
  if (::read(STDIN_FILENO, &byte, 1) != 1) return G_SOURCE_REMOVE;
  g_timeout_add(50, afterTheLoss, nullptr);
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window != nullptr; window = window->next) {
    gtk_window_set_title(GTK_WINDOW(window->data), "after the loss");
  }
  g_list_free(windows);
  say("the callback returned");
  return G_SOURCE_REMOVE;
}

gboolean waitForTheLoss(gpointer) {
  say("ready");
  postToMainQueueAfter(300ms, [] {
    say("the host went on");
    Application::shared().terminate();
  });
  requestAfterTheLoss();
  return G_SOURCE_REMOVE;
}

// What runs once the window is up.
GSourceFunc gOnceShown = nullptr;

// Runs `then` from the toolkit's loop once the toolkit has mapped a window:
// the loss then finds the window up, however long the start took.
void onceTheWindowIsShown(GSourceFunc then) {
  gOnceShown = then;
  g_timeout_add(5, +[](gpointer) -> gboolean {
    GList* windows = gtk_window_list_toplevels();
    bool shown = false;
    for (GList* window = windows; window != nullptr; window = window->next) {
      shown = shown || gtk_widget_get_mapped(GTK_WIDGET(window->data));
    }
    g_list_free(windows);
    if (!shown) return G_SOURCE_CONTINUE;
    gOnceShown(nullptr);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

gboolean sayReady(gpointer) {
  say("ready");
  return G_SOURCE_REMOVE;
}

// Its first check makes the request; a check after that lets the quit go.
class QuitChecker : public ApplicationDelegate {
 public:
  TerminateReply applicationShouldTerminate(Application&) override {
    if (checks_++ == 0) {
      say("checking");
      requestAfterTheLoss();
      return TerminateReply::cancel;
    }
    say("asked again");
    return TerminateReply::now;
  }
  bool applicationDidAbandonTerminationCheck(Application&) override {
    say("abandoned");
    return true;
  }

 private:
  int checks_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  chooseDesktopBackend(argc, argv);
  if (desktopBackend() == nullptr) {
    say("no display");
    return 2;
  }
  talven::platform::Window window(Rect{0, 0, 320, 200}, kWindowStyleMaskTitled);
  window.makeKeyAndOrderFront();
  QuitChecker checker;
  if (argc > 1 && std::string_view(argv[1]) == "wayland") {
    onceTheWindowIsShown(waitForTheCompositorsEnd);
  } else if (argc > 1 && std::string_view(argv[1]) == "quit-check") {
    Application::shared().setDelegate(&checker);
    onceTheWindowIsShown(sayReady);
  } else {
    onceTheWindowIsShown(waitForTheLoss);
  }
  return Application::shared().run();
}
