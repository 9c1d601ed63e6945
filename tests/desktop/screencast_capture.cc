// Writes a PNG of the whole screen of the Wayland compositor (mutter) whose
// session bus DBUS_SESSION_BUS_ADDRESS names, for a reader to look at. A
// Wayland client cannot read another's pixels; the compositor's own screen
// cast can, through PipeWire, whose frame GStreamer turns into the PNG.
//   talven-screencast-capture OUT.png
#include <gio/gio.h>

#include <cstdio>
#include <string>

namespace {

constexpr const char kService[] = "org.gnome.Mutter.ScreenCast";

// Blocks for at most 10 seconds. A reply whose type differs from `reply` counts as a failure;
// failures are printed and give null. Otherwise the caller owns the result and must unref it.
GVariant* call(GDBusConnection* bus, const std::string& path, const char* interface, const char* method,
               GVariant* arguments, const GVariantType* reply) {
  GError* error = nullptr;
  GVariant* result = g_dbus_connection_call_sync(bus, kService, path.c_str(), interface, method, arguments, reply,
                                                 G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (result == nullptr) {
    std::fprintf(stderr, "%s: %s\n", method, error->message);
    g_error_free(error);
  }
  return result;
}

// Takes over the caller's reference to `reply`. "&o" only borrows the text inside the variant, so
// it is copied before the unref.
std::string objectPath(GVariant* reply) {
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  std::string copy = path;
  g_variant_unref(reply);
  return copy;
}

}  // namespace

// Exits with 2 on wrong usage, 1 when any later step fails and 0 once the pipeline has succeeded.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  // The session lasts as long as this connection.
  GVariant* created = call(bus, "/org/gnome/Mutter/ScreenCast", kService, "CreateSession",
                           g_variant_new_parsed("(@a{sv} {},)"), G_VARIANT_TYPE("(o)"));
  if (created == nullptr) return 1;
  const std::string session = objectPath(created);
  // "": the primary monitor; cursor mode 0: no pointer drawn.
  GVariant* recording = call(bus, session, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                             g_variant_new_parsed("('', {'cursor-mode': <uint32 0>})"), G_VARIANT_TYPE("(o)"));
  if (recording == nullptr) return 1;
  const std::string stream = objectPath(recording);
  guint node = 0;
  // Subscribed before Start, so that a signal sent while that call is still in progress is not
  // lost. The handler runs when the main context is iterated below; until then `node` stays 0,
  // which the loop takes as not yet announced.
  g_dbus_connection_signal_subscribe(
      bus, nullptr, "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded", stream.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer found) {
        g_variant_get(parameters, "(u)", static_cast<guint*>(found));
      },
      &node, nullptr);
  GVariant* started = call(bus, session, "org.gnome.Mutter.ScreenCast.Session", "Start", nullptr, nullptr);
  if (started == nullptr) return 1;
  g_variant_unref(started);
  while (node == 0) g_main_context_iteration(nullptr, TRUE);
  // Node 42, for example, becomes "path=42".
  const std::string path = "path=" + std::to_string(node);
  const std::string location = std::string("location=") + argv[1];
  // No shell is involved, so each "!" reaches gst-launch as it stands. The entries borrow from
  // `path` and `location`, which must outlive the spawn. With snapshot=true, pngenc ends the
  // stream after one encoded frame.
  const gchar* command[] = {"gst-launch-1.0", "-q",          "pipewiresrc", path.c_str(), "num-buffers=3",
                            "!",              "videoconvert", "!",           "pngenc",     "snapshot=true",
                            "!",              "filesink",     location.c_str(), nullptr};
  gint status = 0;
  // Blocks until the child exits, with `bus` still open so that the cast keeps running meanwhile.
  // A true result only means that the child was started and waited for.
  if (!g_spawn_sync(nullptr, const_cast<gchar**>(command), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    nullptr, &status, &error)) {
    std::fprintf(stderr, "gst-launch-1.0: %s\n", error->message);
    return 1;
  }
  // The pipeline's own outcome is in `status`: a nonzero exit or death by a signal gives 1.
  return g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}
