/*
 * Runs a headless X server and a small window manager as child processes, and drives and inspects
 * that server through Xlib. Both children report one line on descriptor 3 when they are up, and
 * their constructors wait for it, so a constructed object is ready for use. The queries of XClient
 * mostly read window properties through one helper and answer with an empty value or 0 when the
 * property or the window is gone. Its actions end with XSync, which means the server has processed
 * the requests, not that a window manager or application has reacted yet; callers poll for that.
 */
#include "tests/desktop/x_server.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace talven::testing {

namespace {

// Reads one line from `fd` within `seconds`; empty when none came.
std::string readLine(int fd, double seconds) {
  // The deadline is fixed once, so a wake-up without data or a partial line does not extend the
  // wait. End of file gives up at once, even when part of a line has arrived.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return {};
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[64];
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) return {};
    if (count > 0) line.append(buffer, count);
  }
  return line.substr(0, line.find('\n'));
}

// Starts `program` with `arguments`; its fd 3 is the writing end of a pipe
// whose first line the caller reads.
// Starts the child with a pipe as its descriptor 3 and reads the first line
// it reports there; empty when none came within a minute.
std::string startWithReportPipe(std::optional<ChildProcess>& child, ChildOptions options) {
  // O_CLOEXEC keeps both ends from leaking into other programs started meanwhile; a stray copy of
  // the writing end would hold back the end of file.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  options.inheritedDescriptors.emplace_back(report[1], 3);
  try {
    child.emplace(options);
  } catch (...) {
    ::close(report[0]);
    ::close(report[1]);
    throw;
  }
  ::close(report[1]);
  // With the parent's writing end closed, a child that dies before reporting ends this read by end
  // of file instead of costing the whole minute.
  const std::string line = readLine(report[0], 60);
  ::close(report[0]);
  return line;
}

// Asks the child to end with `signal` and reaps it; one that does not end
// in time is killed when it is dropped.
void endChild(std::optional<ChildProcess>& child, int signal) {
  if (!child) return;
  // Taken before the reset, since the lock files are matched by this pid afterwards.
  const pid_t server = child->pid();
  child->signal(signal);
  const bool ended = child->waitForExit(std::chrono::seconds(30)).has_value();
  child.reset();
  // A server killed with SIGKILL cannot remove its own lock and socket. After SIGTERM it does so
  // itself.
  if (ended && signal == SIGKILL) removeDisplaysLeftBy(server);
}

// Xlib's default handler ends the process on a protocol error. Returning instead lets the failed
// call report through its result. Xlib keeps one such handler for the whole process, not one for
// each connection.
int ignoreXErrors(::Display*, XErrorEvent*) { return 0; }

// Reads a property of at most 65536 four-byte units. A missing property leaves `format` and
// `items` at 0; one of another type than asked for comes back with its real format but no items,
// so callers check both.
std::vector<unsigned char> property(::Display* display, ::Window window, const char* name, Atom type,
                                    int& format, unsigned long& items) {
  Atom actualType = None;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  items = 0;
  format = 0;
  const Atom atom = XInternAtom(display, name, False);
  if (XGetWindowProperty(display, window, atom, 0, 1 << 16, False, type, &actualType, &format, &items, &after,
                         &data) != Success ||
      data == nullptr) {
    return {};
  }
  // Xlib hands out format 32 items as longs whatever their width: with 8-byte longs, 3 items take
  // 24 bytes, while 3 items of format 8 take 3.
  const std::size_t bytes = format == 32 ? items * sizeof(long) : items * (format / 8);
  std::vector<unsigned char> value(data, data + bytes);
  XFree(data);
  return value;
}

}  // namespace

// Clears the display numbers whose lock file names `server` as holder. For pid 4242, a .X7-lock
// containing 4242 has the socket X7 and then the lock removed; locks of other processes stay.
void removeDisplaysLeftBy(pid_t server) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
    const std::string name = entry.path().filename();
    unsigned number = 0;
    char rest = 0;
    // The trailing %c catches longer names: .X7-lock.old converts two fields and is skipped.
    if (std::sscanf(name.c_str(), ".X%u-lock%c", &number, &rest) != 1) continue;
    std::ifstream lock(entry.path());
    long holder = 0;
    if (!(lock >> holder) || holder != server) continue;
    // The socket goes first: with the lock gone, a new server could claim the number and lose its
    // fresh socket here.
    std::filesystem::remove("/tmp/.X11-unix/X" + std::to_string(number), error);
    std::filesystem::remove(entry.path(), error);
  }
}

XServer::XServer() {
  // Display numbers are taken through the server's own lock files, so tests
  // running at once never share one.
  ChildOptions options;
  // The server ends with this process however it ends: the suite's shared
  // server is never destroyed (the backend stays open on it), and a test
  // program killed at its time-out runs no destructor. Its window manager
  // then goes with the connection.
  options.executable = "setpriv";
  options.searchPath = true;
  // setpriv replaces itself with Xvfb, so the child's pid is the server's own and matches its lock
  // file. With -displayfd the server picks a free number and writes it to descriptor 3.
  options.arguments = {"--pdeathsig", "KILL", "--", "Xvfb", "-displayfd", "3", "-screen", "0", "1600x1000x24",
                       "-nolisten", "tcp"};
  const std::string number = startWithReportPipe(server_, options);
  if (number.empty()) {
    // A constructor that throws gets no destructor call, so the child is ended here.
    endChild(server_, SIGKILL);
    throw std::runtime_error("Xvfb did not start");
  }
  displayName_ = ":" + number;
}

XServer::~XServer() { endChild(server_, SIGTERM); }

// Ends the server abruptly, as a crash would. The child is dropped, so the destructor then has
// nothing left to do.
void XServer::kill() { endChild(server_, SIGKILL); }

XClient::XClient(const std::string& displayName) {
  display_ = XOpenDisplay(displayName.c_str());
  if (display_ == nullptr) throw std::runtime_error("cannot open display " + displayName);
  // Windows come and go under the tests' feet; a vanished one is no error.
  XSetErrorHandler(ignoreXErrors);
}

XClient::~XClient() {
  if (display_ != nullptr) XCloseDisplay(display_);
}

std::string XClient::textProperty(::Window window, const char* name) const {
  int format = 0;
  unsigned long items = 0;
  const auto value = property(display_, window, name, AnyPropertyType, format, items);
  return format == 8 ? std::string(value.begin(), value.end()) : std::string();
}

std::vector<::Window> XClient::managedWindows() const {
  int format = 0;
  unsigned long items = 0;
  const auto value = property(display_, DefaultRootWindow(display_), "_NET_CLIENT_LIST", XA_WINDOW, format, items);
  if (format != 32) return {};
  const auto* windows = reinterpret_cast<const ::Window*>(value.data());
  return std::vector<::Window>(windows, windows + items);
}

::Window XClient::activeWindow() const {
  int format = 0;
  unsigned long items = 0;
  const auto value = property(display_, DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW", XA_WINDOW, format, items);
  // 0 stands both for a missing property and for a window manager saying that no window is active.
  return format == 32 && items == 1 ? *reinterpret_cast<const ::Window*>(value.data()) : 0;
}

std::vector<std::string> XClient::atomListProperty(::Window window, const char* name) const {
  int format = 0;
  unsigned long items = 0;
  const auto value = property(display_, window, name, XA_ATOM, format, items);
  std::vector<std::string> names;
  if (format != 32) return names;
  // Format 32 arrives as longs.
  const auto* atoms = reinterpret_cast<const Atom*>(value.data());
  for (unsigned long index = 0; index < items; ++index) {
    if (char* atomName = XGetAtomName(display_, atoms[index])) {
      names.emplace_back(atomName);
      XFree(atomName);
    }
  }
  return names;
}

bool XClient::hasIcon(::Window window) const {
  int format = 0;
  unsigned long items = 0;
  property(display_, window, "_NET_WM_ICON", XA_CARDINAL, format, items);
  // Width, height, then that many pixels.
  return format == 32 && items > 2;
}

void XClient::watchStartupNotifications() {
  // Must run before the messages of interest are sent, as the server does not keep them for later
  // listeners. The sync makes the selection effective before returning.
  XSelectInput(display_, DefaultRootWindow(display_), PropertyChangeMask);
  XSync(display_, False);
}

// A message goes out in pieces of 20 bytes to the root window: the first
// of type _NET_STARTUP_INFO_BEGIN, the rest _NET_STARTUP_INFO, the last
// holding its terminating NUL.
std::vector<std::string> XClient::startupNotifications() {
  const Atom begin = XInternAtom(display_, "_NET_STARTUP_INFO_BEGIN", False);
  const Atom more = XInternAtom(display_, "_NET_STARTUP_INFO", False);
  XSync(display_, False);
  // Drains the whole event queue, dropping unrelated events. Both the finished messages and an
  // unfinished one are kept between calls, so the result holds everything gathered so far and a
  // message may arrive across two calls.
  while (XPending(display_) > 0) {
    XEvent event{};
    XNextEvent(display_, &event);
    if (event.type != ClientMessage || event.xclient.format != 8) continue;
    if (event.xclient.message_type == begin) {
      partialStartupMessage_.clear();
    } else if (event.xclient.message_type != more) {
      continue;
    }
    // A text of 45 characters comes as 20, 20 and 5 plus the NUL; what follows the NUL in the last
    // piece is padding.
    for (const char byte : event.xclient.data.b) {
      if (byte == '\0') {
        startupMessages_.push_back(std::move(partialStartupMessage_));
        partialStartupMessage_.clear();
        break;
      }
      partialStartupMessage_ += byte;
    }
  }
  return startupMessages_;
}

std::vector<::Window> XClient::topLevelWindows() const {
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int count = 0;
  std::vector<::Window> windows;
  // XQueryTree lists the root's direct children from bottom to top, an order isTopmostViewable
  // relies on.
  if (XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count) && children != nullptr) {
    windows.assign(children, children + count);
    XFree(children);
  }
  return windows;
}

std::string XClient::title(::Window window) const {
  int format = 0;
  unsigned long items = 0;
  auto value = property(display_, window, "_NET_WM_NAME", XInternAtom(display_, "UTF8_STRING", False), format, items);
  // Older clients set only WM_NAME, whose bytes are returned undecoded.
  if (value.empty()) value = property(display_, window, "WM_NAME", AnyPropertyType, format, items);
  return std::string(value.begin(), value.end());
}

std::optional<long> XClient::processId(::Window window) const {
  int format = 0;
  unsigned long items = 0;
  const auto value = property(display_, window, "_NET_WM_PID", XA_CARDINAL, format, items);
  if (format != 32 || items != 1) return std::nullopt;
  return *reinterpret_cast<const long*>(value.data());
}

std::vector<std::string> XClient::windowClass(::Window window) const {
  int format = 0;
  unsigned long items = 0;
  const auto value = property(display_, window, "WM_CLASS", XA_STRING, format, items);
  std::vector<std::string> names;
  std::string current;
  // The property is a run of NUL-terminated strings, instance name then class: "a\0b\0" gives
  // {"a", "b"}. A tail without its NUL is dropped.
  for (const unsigned char byte : value) {
    if (byte == 0) {
      names.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(byte));
    }
  }
  return names;
}

::Window XClient::transientFor(::Window window) const {
  ::Window owner = 0;
  return XGetTransientForHint(display_, window, &owner) ? owner : 0;
}

bool XClient::isViewable(::Window window) const {
  XWindowAttributes attributes{};
  // Viewable means that the window and all its ancestors are mapped; it may still be covered by
  // others. A destroyed window answers false.
  return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
}

::Window XClient::inputFocus() const {
  ::Window focus = 0;
  int revert = 0;
  // The result can also be None (0) or PointerRoot (1), which are not windows.
  XGetInputFocus(display_, &focus, &revert);
  return focus;
}

::Window XClient::findViewable(const std::string& wanted) const {
  for (const ::Window window : topLevelWindows()) {
    if (isViewable(window) && title(window) == wanted) return window;
  }
  return 0;
}

::Window XClient::findOfProcess(long pid) const {
  for (const ::Window window : topLevelWindows()) {
    // A window without a pid never equals `pid`, and dialogs are left out by their owner. The
    // window found need not be mapped, so callers check isViewable themselves.
    if (processId(window) == pid && !windowClass(window).empty() && transientFor(window) == 0) {
      // GDK's client leader is a small window that is never mapped.
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_, window, &attributes) && attributes.width > 10 && attributes.height > 10) {
        return window;
      }
    }
  }
  return 0;
}

bool XClient::isTopmostViewable(::Window window) const {
  const auto windows = topLevelWindows();
  // Walks from the top of the stack; the first viewable window decides, and unmapped ones above it
  // do not count.
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
    if (isViewable(*it)) return *it == window;
  }
  return false;
}

void XClient::iconify(::Window window) const {
  // This only sends a request to the window manager, so without one nothing is iconified.
  XIconifyWindow(display_, window, DefaultScreen(display_));
  XSync(display_, False);
}

void XClient::raise(::Window window) const {
  XRaiseWindow(display_, window);
  XSync(display_, False);
}

void XClient::focus(::Window window) const {
  // The server refuses the focus to a window that is not viewable. The error is ignored and the
  // focus stays where it was.
  XSetInputFocus(display_, window, RevertToPointerRoot, CurrentTime);
  XSync(display_, False);
}

void XClient::pressKey(const char* keyName) const {
  // Takes a keysym name such as "Return". No modifier is held, so "A" types what its key gives
  // without Shift. The key goes to whichever window has the focus.
  const KeyCode code = XKeysymToKeycode(display_, XStringToKeysym(keyName));
  XTestFakeKeyEvent(display_, code, True, CurrentTime);
  XTestFakeKeyEvent(display_, code, False, CurrentTime);
  XSync(display_, False);
}

void XClient::clickAt(int x, int y) const {
  // The coordinates are those of the screen, and the click lands on whatever window is on top
  // there.
  XTestFakeMotionEvent(display_, DefaultScreen(display_), x, y, CurrentTime);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
}

::Window XClient::mapCoveringWindow(int width, int height) const {
  const int screen = DefaultScreen(display_);
  // The caller destroys the window, or it goes when this client's connection closes.
  const ::Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, width, height, 0,
                                              BlackPixel(display_, screen), WhitePixel(display_, screen));
  XStoreName(display_, window, "covering window");
  XMapRaised(display_, window);
  XSync(display_, False);
  return window;
}

unsigned long XClient::pixelAt(::Window window, int x, int y) const {
  XImage* image = XGetImage(display_, window, x, y, 1, 1, AllPlanes, ZPixmap);
  // All bits set cannot be mistaken for a colour, since real pixels are masked to 24 bits. Red 24,
  // green 27, blue 59 reads as 0x181b3b on the usual layout.
  if (image == nullptr) return ~0ul;
  const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffff;
  XDestroyImage(image);
  return pixel;
}

TestWindowManager::TestWindowManager(const std::string& displayName) {
  ChildOptions options;
  options.executable = builtProgram("talven-test-window-manager");
  options.arguments = {displayName};
  const std::string ready = startWithReportPipe(manager_, options);
  // Anything but the exact word, including the empty line of a time-out or early exit, counts as a
  // failed start.
  if (ready != "ready") {
    endChild(manager_, SIGKILL);
    throw std::runtime_error("the test window manager did not start");
  }
}

TestWindowManager::~TestWindowManager() { endChild(manager_, SIGTERM); }

}  // namespace talven::testing
