/*
 * Turns the hang-up of a display server's socket into a single callback on the host's main loop,
 * and opens such connections directly through the Wayland and X client libraries. The watch
 * borrows its descriptor and owns one source on the host's context; hasEnded() asks the same
 * question by polling, independently of that source. The two factories report failure inside the
 * object they return: the descriptor stays -1 and the failure text says why.
 */
#include "platform/linux/display_connection_linux.h"

#include <X11/Xlib.h>
#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/linux/host_main_context_linux.h"
#include "platform/posix_call.h"

namespace talven::platform {

DisplayConnectionWatch::DisplayConnectionWatch(int descriptor, std::function<void()> onEnd)
    : descriptor_(descriptor), onEnd_(std::move(onEnd)) {
  // Hang-up and error are reported whatever is asked for; asking for no
  // input leaves the connection's traffic to its client.
  GSource* source = g_unix_fd_source_new(descriptor, static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR));
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_name(source, "display connection watch");
  g_source_set_callback(source, G_SOURCE_FUNC(onCondition), this, nullptr);
  source_ = attachToHostContext(source);
}

DisplayConnectionWatch::~DisplayConnectionWatch() {
  if (source_ != 0) removeHostSource(source_);
}

bool DisplayConnectionWatch::hasEnded() const {
  // poll reports hang-up and error even when no events are requested, so the empty mask suffices;
  // unread input alone yields 0 and thus false.
  pollfd ready{descriptor_, 0, 0};
  return retryOnInterrupt([&] { return ::poll(&ready, 1, 0); }) > 0 && (ready.revents & (POLLHUP | POLLERR)) != 0;
}

gboolean DisplayConnectionWatch::onCondition(gint, GIOCondition, gpointer self) {
  auto* watch = static_cast<DisplayConnectionWatch*>(self);
  // Once only, and the callback may never return: the source goes first.
  removeHostSource(std::exchange(watch->source_, 0));
  // Moved to the stack so that the callback may destroy the watch while it runs; `watch` must not
  // be touched after the call.
  const auto onEnd = std::move(watch->onEnd_);
  if (onEnd) onEnd();
  return G_SOURCE_REMOVE;
}

DisplayServerConnection DisplayServerConnection::toWaylandCompositor() {
  DisplayServerConnection connection;
  const char* name = std::getenv("WAYLAND_DISPLAY");
  connection.description_ = std::string("Wayland \"") + (name != nullptr && *name != '\0' ? name : "wayland-0") + "\"";
  // Cleared so that a value left by an earlier call is not reported as the reason for this
  // failure.
  errno = 0;
  if (wl_display* display = wl_display_connect(nullptr)) {
    connection.connection_ = display;
    connection.descriptor_ = wl_display_get_fd(display);
  } else {
    const int error = errno;
    connection.failure_ = "no compositor could be reached there";
    if (error != 0) connection.failure_ += std::string(" (") + std::strerror(error) + ")";
  }
  return connection;
}

DisplayServerConnection DisplayServerConnection::toXServer() {
  DisplayServerConnection connection;
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') {
    connection.description_ = "X11";
    connection.failure_ = "DISPLAY is not set";
    return connection;
  }
  connection.description_ = std::string("X11 \"") + name + "\"";
  if (::Display* display = XOpenDisplay(nullptr)) {
    connection.connection_ = display;
    connection.descriptor_ = ConnectionNumber(display);
  } else {
    connection.failure_ = "the X library could not open it";
  }
  return connection;
}

}  // namespace talven::platform
