// A program of the desktop tests': a person's other application on the
// test's Wayland compositor. It maps a window of its own, reports each change
// of that window's focus as the compositor tells it ("active", "inactive"),
// and on a line of standard input:
//   key     presses and releases a key through the compositor's remote-desktop
//           input (the person typing into this window), and says "pressed"
//           once the window has received the press
//   token   asks the compositor for an activation token, as a launcher does
//           for the program it starts, and says "token TOKEN"
//   status  says "status active" or "status inactive" once everything the
//           compositor sent before a round trip has arrived
// Keyboard focus arriving is said as "keyboard". It ends when its standard
// input ends.
#include <gdk/gdkwayland.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

GDBusConnection* bus = nullptr;
std::string inputSession;
GtkWidget* window = nullptr;
std::string pendingInput;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// A remote-desktop session of the compositor's gives its seat a keyboard,
// which a headless compositor has none of. The session lives as long as this
// process's bus connection.
bool startInputSession() {
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) return false;
  GVariant* created = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                                  "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr,
                                                  G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (created == nullptr) {
    say(std::string("no input session: ") + error->message);
    return false;
  }
  const gchar* path = nullptr;
  g_variant_get(created, "(&o)", &path);
  inputSession = path;
  g_variant_unref(created);
  GVariant* started = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.RemoteDesktop", inputSession.c_str(),
                                                  "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (started == nullptr) {
    say(std::string("no input session: ") + error->message);
    return false;
  }
  g_variant_unref(started);
  return true;
}

void pressKey(bool down) {
  GError* error = nullptr;
  // XK_space
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.gnome.Mutter.RemoteDesktop", inputSession.c_str(),
                                                "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeysym",
                                                g_variant_new("(ub)", 0x20u, down ? TRUE : FALSE), nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (reply == nullptr) {
    say(std::string("key failed: ") + error->message);
    g_error_free(error);
    return;
  }
  g_variant_unref(reply);
}

// The token a launcher gets: the toolkit's launch context asks the
// compositor for it, with the serial of this window's last input.
void sayToken() {
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gdk_display_get_default());
  GAppInfo* info = g_app_info_create_from_commandline("true", "talven-test", G_APP_INFO_CREATE_SUPPORTS_STARTUP_NOTIFICATION,
                                                      nullptr);
  gchar* token = g_app_launch_context_get_startup_notify_id(G_APP_LAUNCH_CONTEXT(context), info, nullptr);
  say(std::string("token ") + (token != nullptr ? token : ""));
  g_free(token);
  g_object_unref(info);
  g_object_unref(context);
}

gboolean onInput(gint descriptor, GIOCondition, gpointer) {
  char buffer[256];
  const ssize_t count = read(descriptor, buffer, sizeof buffer);
  if (count <= 0) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  pendingInput.append(buffer, static_cast<std::size_t>(count));
  for (auto end = pendingInput.find('\n'); end != std::string::npos; end = pendingInput.find('\n')) {
    const std::string command = pendingInput.substr(0, end);
    pendingInput.erase(0, end + 1);
    if (command == "key") {
      pressKey(true);
      pressKey(false);
    } else if (command == "token") {
      sayToken();
    } else if (command == "status") {
      gdk_display_sync(gdk_display_get_default());
      while (gtk_events_pending()) gtk_main_iteration();
      say(gtk_window_is_active(GTK_WINDOW(window)) ? "status active" : "status inactive");
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  gdk_set_allowed_backends("wayland");
  if (!gtk_init_check(&argc, &argv)) {
    say("no display");
    return 2;
  }
  if (!startInputSession()) return 2;
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "talven test client");
  gtk_window_set_default_size(GTK_WINDOW(window), 200, 100);
  g_signal_connect(window, "notify::is-active", G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) {
                     say(gtk_window_is_active(GTK_WINDOW(window)) ? "active" : "inactive");
                   }),
                   nullptr);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("keyboard");
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     say("pressed");
                     return TRUE;
                   }),
                   nullptr);
  gtk_widget_show(window);
  g_unix_fd_add(0, G_IO_IN, onInput, nullptr);
  gtk_main();
  return 0;
}
