#include "tools/desktop_networksetup/kde/kio_reparse_signal.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include <gio/gio.h>

namespace talven::desktop_networksetup {
namespace {

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};

}  // namespace

std::optional<std::string> sessionBusAddress() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return address;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat status {};
  if (::stat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
  const std::unique_ptr<gchar, decltype(&g_free)> escaped(g_dbus_address_escape_value(socket.c_str()), g_free);
  return std::string("unix:path=") + escaped.get();
}

std::optional<std::string> sendKioReparseSignal() {
  const auto address = sessionBusAddress();
  if (!address) return std::nullopt;
  GError* error = nullptr;
  const std::unique_ptr<GDBusConnection, ObjectUnref> connection(g_dbus_connection_new_for_address_sync(
      address->c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error));
  if (!connection) {
    const std::unique_ptr<GError, ErrorFree> owned(error);
    return "the session bus at " + *address + " cannot be reached: " + owned->message;
  }
  if (!g_dbus_connection_emit_signal(connection.get(), nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                     "reparseSlaveConfiguration", g_variant_new("(s)", ""), &error) ||
      !g_dbus_connection_flush_sync(connection.get(), nullptr, &error)) {
    const std::unique_ptr<GError, ErrorFree> owned(error);
    return std::string("the signal could not be sent on the session bus: ") + owned->message;
  }
  return std::nullopt;
}

}  // namespace talven::desktop_networksetup
