// A display server's connection watched for its end. The display server (an
// X server, a Wayland compositor) ends with the desktop session, and its
// connection's descriptor then hangs up: that is how the host notices, before
// the toolkit reads or writes the dead connection and ends the process in
// its own way.
#pragma once

#include <glib.h>

#include <functional>
#include <string>

namespace talven::platform {

class DisplayConnectionWatch {
 public:
  // Watches `descriptor`, which someone else owns and keeps open, on the
  // host's main loop above every other source there: `onEnd` runs once, when
  // the descriptor shows hang-up or error, in the same pass of the loop whose
  // poll saw it and before any source of lower priority, the toolkit's
  // among them, is dispatched.
  DisplayConnectionWatch(int descriptor, std::function<void()> onEnd);
  ~DisplayConnectionWatch();
  DisplayConnectionWatch(const DisplayConnectionWatch&) = delete;
  DisplayConnectionWatch& operator=(const DisplayConnectionWatch&) = delete;

  // Whether the descriptor shows hang-up or error now, without waiting.
  bool hasEnded() const;

 private:
  static gboolean onCondition(gint, GIOCondition, gpointer self);

  int descriptor_;
  std::function<void()> onEnd_;
  guint source_ = 0;
};

// A client connection to the display server that the environment names, made
// only so that a host that could not draw there still notices the server's
// end. It stays open for the process's life: closing an X connection whose
// server has gone would run the X library's fatal-error path.
class DisplayServerConnection {
 public:
  // WAYLAND_DISPLAY, else "wayland-0", as the toolkit connects.
  static DisplayServerConnection toWaylandCompositor();
  // DISPLAY.
  static DisplayServerConnection toXServer();

  // `Wayland "wayland-0"`, `X11 ":1"`.
  const std::string& description() const { return description_; }
  // The open connection's descriptor, or -1.
  int descriptor() const { return descriptor_; }
  // Why no connection could be made.
  const std::string& failure() const { return failure_; }

 private:
  DisplayServerConnection() = default;

  std::string description_;
  void* connection_ = nullptr;  // the client library's handle, never freed
  int descriptor_ = -1;
  std::string failure_;
};

}  // namespace talven::platform
