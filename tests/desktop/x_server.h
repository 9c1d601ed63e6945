// A virtual X server of the test's own (Xvfb on a display number it picks
// itself), and a client connection to it for looking at what is on screen
// the way the desktop sees it.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace talven::testing {

// Removes the display lock files, and their sockets, that the X server
// `server` held when it was killed: a killed server cannot, and a stale lock
// of another user's in the shared /tmp keeps every later server of this
// user from that display number. Only entries whose lock names `server`.
void removeDisplaysLeftBy(pid_t server);

class XServer {
 public:
  // Starts Xvfb and waits until it names its display; throws when it cannot.
  XServer();
  ~XServer();  // ends the server if it still runs
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // ":N"
  const std::string& displayName() const { return displayName_; }
  // Ends the server at once, as a crash or a closed session would.
  void kill();

 private:
  std::optional<ChildProcess> server_;
  std::string displayName_;
};

// One client connection to an X server, and what a person (or the desktop)
// can see and do there.
class XClient {
 public:
  explicit XClient(const std::string& displayName);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  ::Display* display() const { return display_; }
  // The root's children, bottom of the stack first.
  std::vector<::Window> topLevelWindows() const;
  // The client windows a reparenting window manager manages
  // (_NET_CLIENT_LIST), which are no children of the root.
  std::vector<::Window> managedWindows() const;
  // _NET_WM_NAME (UTF-8), or WM_NAME when that is missing.
  std::string title(::Window window) const;
  std::optional<long> processId(::Window window) const;
  // WM_CLASS: instance name, then class.
  std::vector<std::string> windowClass(::Window window) const;
  ::Window transientFor(::Window window) const;
  // A text property (_NET_STARTUP_ID, ...) as its bytes; empty when unset.
  std::string textProperty(::Window window, const char* name) const;
  // An atom list property (_NET_WM_STATE, ...) as the atoms' names.
  std::vector<std::string> atomListProperty(::Window window, const char* name) const;
  // Whether the window carries pixels for the task bar (_NET_WM_ICON).
  bool hasIcon(::Window window) const;
  // From now on the startup-notification messages that clients broadcast
  // ("new: ID=...", "remove: ID=..."), collected by the call below.
  void watchStartupNotifications();
  // Every whole message received since the watch began, oldest first.
  std::vector<std::string> startupNotifications();
  bool isViewable(::Window window) const;
  ::Window inputFocus() const;
  // The window the window manager says is active (_NET_ACTIVE_WINDOW), or 0.
  ::Window activeWindow() const;
  // The first viewable top-level window with this exact title, or 0.
  ::Window findViewable(const std::string& title) const;
  // The first top-level window of this process that has a WM_CLASS, or 0.
  ::Window findOfProcess(long pid) const;
  // Whether `window` is above every other viewable top-level window.
  bool isTopmostViewable(::Window window) const;

  // What a person does with the window manager and the keyboard.
  void iconify(::Window window) const;
  void raise(::Window window) const;
  void focus(::Window window) const;
  void pressKey(const char* keyName) const;
  void clickAt(int x, int y) const;
  // A window of the test's own, mapped above the others.
  ::Window mapCoveringWindow(int width, int height) const;
  // The window's pixel at (x, y) of its own area, as 0xRRGGBB.
  unsigned long pixelAt(::Window window, int x, int y) const;

 private:
  ::Display* display_ = nullptr;
  std::string partialStartupMessage_;
  std::vector<std::string> startupMessages_;
};

// The minimal window manager the tests run on their X server: it maps,
// stacks, iconifies on request and reports the ICCCM window state.
class TestWindowManager {
 public:
  explicit TestWindowManager(const std::string& displayName);
  ~TestWindowManager();
  TestWindowManager(const TestWindowManager&) = delete;
  TestWindowManager& operator=(const TestWindowManager&) = delete;

 private:
  std::optional<ChildProcess> manager_;
};

}  // namespace talven::testing
