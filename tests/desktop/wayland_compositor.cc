/*
 * Runs a private mutter for a test and collects the variables its clients need. The constructor
 * starts a session bus, launches mutter with its output going to a log file, and polls the socket
 * until a connection succeeds. With Xwayland it goes on to read the display's name from that log
 * and opens the display once, so clients find both ready. Killing ends the process and then clears
 * the X display files left under its pid; the destructor does the same.
 */
#include "tests/desktop/wayland_compositor.h"
#include "tests/desktop/x_server.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "platform/unique_fd.h"

namespace talven::testing {

namespace {

constexpr const char kSocketName[] = "talven-test-wayland";

// Tests for a listener, not just for a socket file: the connection is closed again on return.
bool connects(const std::string& path) {
  const platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // One byte stays free, so the zeroed address still ends in a null after the copy: with a
  // 108-byte sun_path, 107 characters fit and 108 are refused.
  if (!socket.valid() || path.size() >= sizeof address.sun_path) return false;
  path.copy(address.sun_path, path.size());
  return ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

std::optional<std::string> mutterPath() {
  for (const char* directory : {"/usr/bin", "/usr/local/bin"}) {
    const std::string path = std::string(directory) + "/mutter";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> WaylandCompositor::unavailable() {
  if (!mutterPath()) return "no mutter is installed (scripts/install-deps installs it)";
  return std::nullopt;
}

WaylandCompositor::WaylandCompositor(bool withXwayland) {
  const auto mutter = mutterPath();
  if (!mutter) throw std::runtime_error(*unavailable());
  const std::string runtime = directory_.file("runtime");
  const std::string home = directory_.file("home");
  ::mkdir(runtime.c_str(), 0700);
  ::mkdir(home.c_str(), 0700);
  // The bus comes first because both environments below carry its address.
  bus_.emplace();
  environment_ = {{"XDG_RUNTIME_DIR", runtime},
                  {"WAYLAND_DISPLAY", kSocketName},
                  {"DBUS_SESSION_BUS_ADDRESS", bus_->address()}};
  std::vector<std::string> environment{"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + home,
                                       "XDG_RUNTIME_DIR=" + runtime, "DBUS_SESSION_BUS_ADDRESS=" + bus_->address(),
                                       "GSETTINGS_BACKEND=memory", "NO_AT_BRIDGE=1"};
  // Which window the compositor focuses, and why, for a failing case's
  // message.
  environment.push_back("MUTTER_DEBUG=focus,startup");
  const platform::UniqueFd output(
      ::open(directory_.file("mutter.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ChildOptions options;
  // It ends with this process however that ends; Xwayland goes with it.
  options.executable = "setpriv";
  // setpriv is named without a directory, unlike mutter, whose full path was found above. It
  // replaces itself with mutter by exec, so the child's pid is mutter's own.
  options.searchPath = true;
  options.arguments = {"--pdeathsig", "KILL", "--", *mutter, "--headless", "--wayland", "--virtual-monitor",
                       "1024x768", "--wayland-display", kSocketName};
  if (!withXwayland) options.arguments.push_back("--no-x11");
  options.environment = environment;
  options.standardOutput = output.get();
  options.standardError = output.get();
  compositor_.emplace(options);
  if (!waitUntil([&] { return connects(runtime + "/" + kSocketName); }, std::chrono::seconds(60))) {
    throw std::runtime_error("mutter did not start: " + log());
  }
  if (!withXwayland) return;
  // Its X display is named in its log; the cookie lies in the runtime
  // directory.
  const std::regex announced("Using public X11 display (:[0-9]+)");
  std::smatch found;
  // The matches in found point into this string, so it must outlive the wait and stay unchanged
  // until the display is read.
  std::string text;
  if (!waitUntil([&] { return std::regex_search(text = log(), found, announced); }, std::chrono::seconds(60))) {
    throw std::runtime_error("mutter named no X display: " + log());
  }
  // A log line ending in "display :1" gives ":1" here.
  environment_["DISPLAY"] = found[1];
  for (const auto& entry : std::filesystem::directory_iterator(runtime)) {
    if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) environment_["XAUTHORITY"] = entry.path();
  }
  // Xwayland starts when the first X client comes, and this is that client.
  ::setenv("XAUTHORITY", environment_["XAUTHORITY"].c_str(), 1);
  // Xlib takes the cookie's path from this process's own environment, which is why it was set
  // there first.
  const bool answers = waitUntil(
      [&] {
        ::Display* display = XOpenDisplay(environment_["DISPLAY"].c_str());
        if (display == nullptr) return false;
        XCloseDisplay(display);
        return true;
      },
      std::chrono::seconds(60));
  if (!answers) throw std::runtime_error("Xwayland did not answer: " + log());
}

WaylandCompositor::~WaylandCompositor() { kill(); }

std::string WaylandCompositor::xDisplay() const {
  const auto display = environment_.find("DISPLAY");
  return display == environment_.end() ? std::string() : display->second;
}

void WaylandCompositor::kill() {
  // A second call, such as the destructor's after a test's own kill, does nothing.
  if (!compositor_) return;
  // The pid is taken now because the child object is gone by the time the cleanup needs it.
  const pid_t compositor = compositor_->pid();
  compositor_->signal(SIGKILL);
  // If the wait runs out, the display files are left alone, as their owner may still be running.
  const bool ended = compositor_->waitForExit(std::chrono::seconds(30)).has_value();
  compositor_.reset();
  // Mutter takes Xwayland's display lock files in its own name.
  if (ended) removeDisplaysLeftBy(compositor);
}

}  // namespace talven::testing
