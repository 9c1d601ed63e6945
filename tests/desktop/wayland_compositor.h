// A headless Wayland compositor of the test's own: mutter --headless on a
// socket of its own in a private runtime directory, with a private session
// bus, with or without Xwayland, and the environment a client of it needs.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/session_bus.h"
#include "tests/support/test_support.h"

namespace talven::testing {

class WaylandCompositor {
 public:
  // Why no compositor can be started here (no mutter installed), or none.
  static std::optional<std::string> unavailable();

  // Starts mutter and waits until its socket (and with Xwayland, its X
  // display) answers; throws when it does not.
  explicit WaylandCompositor(bool withXwayland);
  ~WaylandCompositor();  // ends it if it still runs
  WaylandCompositor(const WaylandCompositor&) = delete;
  WaylandCompositor& operator=(const WaylandCompositor&) = delete;

  // XDG_RUNTIME_DIR, WAYLAND_DISPLAY, DBUS_SESSION_BUS_ADDRESS and, with
  // Xwayland, DISPLAY and XAUTHORITY.
  const std::map<std::string, std::string>& clientEnvironment() const { return environment_; }
  // ":N" with Xwayland; empty without.
  std::string xDisplay() const;
  // What the compositor wrote.
  std::string log() const { return readFile(directory_.file("mutter.log")); }
  // Ends it at once, as a session's end or a crash would; Xwayland goes
  // with it.
  void kill();

 private:
  TemporaryDirectory directory_;
  std::optional<PrivateSessionBus> bus_;
  std::optional<ChildProcess> compositor_;
  std::map<std::string, std::string> environment_;
};

}  // namespace talven::testing
