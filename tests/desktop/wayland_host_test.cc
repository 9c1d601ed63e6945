// A real talven-host under a headless Wayland compositor of the test's own
// (mutter), as a GNOME session runs it: natively on Wayland, on Wayland with
// Xwayland beside it, and as an X11 client through Xwayland. What the host
// did on Wayland is read from its own protocol trace (WAYLAND_DEBUG), which
// records each request it sent the compositor and each event it got back;
// focus is judged by another application's window, which the compositor
// tells when it loses focus, and on X11 by the X server.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "platform/build_settings.h"
#include "platform/unique_fd.h"
#include "tests/desktop/desktop_host_fixture.h"
#include "tests/desktop/talking_child.h"
#include "tests/desktop/wayland_compositor.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"
// Last: the X headers' macros (Status, None) would clash with the above.
#include "tests/desktop/x_server.h"

namespace talven::testing {
namespace {

// One toplevel the host made, as its trace shows it.
struct TracedToplevel {
  std::string toplevel;  // "xdg_toplevel@N"
  std::string surface;   // "wl_surface@N"
  std::string title;
  std::string appId;
  std::string parentTitle;  // the title of the toplevel it was made a child of
  bool modal = false;
  bool mapped = false;       // a buffer was attached to its surface
  std::size_t focusedAt = 0;  // the last line where the keyboard entered it, 0: never
};

// The host's WAYLAND_DEBUG trace, read in order: object ids are reused once
// destroyed, so each name means what it was last made.
class WaylandTrace {
 public:
  explicit WaylandTrace(const std::string& text) {
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines_.push_back(line);
    static const std::regex xdgSurface(R"re(-> xdg_wm_base@\d+\.get_xdg_surface\(new id (xdg_surface@\d+), (wl_surface@\d+)\))re");
    static const std::regex toplevel(R"re(-> (xdg_surface@\d+)\.get_toplevel\(new id (xdg_toplevel@\d+)\))re");
    static const std::regex title(R"re(-> (xdg_toplevel@\d+)\.set_title\("(.*)"\)$)re");
    static const std::regex appId(R"re(-> (xdg_toplevel@\d+)\.set_app_id\("(.*)"\)$)re");
    static const std::regex parent(R"re(-> (xdg_toplevel@\d+)\.set_parent\((xdg_toplevel@\d+)\))re");
    static const std::regex gtkSurface(R"re(-> gtk_shell1@\d+\.get_gtk_surface\(new id (gtk_surface1@\d+), (wl_surface@\d+)\))re");
    static const std::regex modal(R"re(-> (gtk_surface1@\d+)\.set_modal\(\))re");
    static const std::regex attach(R"re(-> (wl_surface@\d+)\.attach\(wl_buffer@\d+)re");
    static const std::regex destroyed(R"re(-> (xdg_toplevel@\d+)\.destroy\(\))re");
    static const std::regex entered(R"re(wl_keyboard@\d+\.enter\(\d+, (wl_surface@\d+),)re");
    std::map<std::string, std::string> surfaceOf;  // xdg_surface or gtk_surface1 -> wl_surface
    std::map<std::string, std::size_t> current;    // xdg_toplevel or wl_surface -> index in toplevels_
    std::smatch found;
    for (std::size_t index = 0; index < lines_.size(); ++index) {
      const std::string& line = lines_[index];
      const auto named = [&](const std::string& name) -> TracedToplevel* {
        const auto at = current.find(name);
        return at == current.end() ? nullptr : &toplevels_[at->second];
      };
      if (std::regex_search(line, found, xdgSurface) || std::regex_search(line, found, gtkSurface)) {
        surfaceOf[found[1]] = found[2];
      } else if (std::regex_search(line, found, toplevel)) {
        TracedToplevel made;
        made.toplevel = found[2];
        made.surface = surfaceOf[found[1]];
        toplevels_.push_back(made);
        current[found[2]] = current[toplevels_.back().surface] = toplevels_.size() - 1;
      } else if (std::regex_search(line, found, title)) {
        if (auto* made = named(found[1])) made->title = found[2];
      } else if (std::regex_search(line, found, appId)) {
        if (auto* made = named(found[1])) made->appId = found[2];
      } else if (std::regex_search(line, found, parent)) {
        auto* child = named(found[1]);
        const auto* of = named(found[2]);
        if (child != nullptr && of != nullptr) child->parentTitle = of->title;
      } else if (std::regex_search(line, found, modal)) {
        if (auto* made = named(surfaceOf[found[1]])) made->modal = true;
      } else if (std::regex_search(line, found, attach)) {
        if (auto* made = named(found[1])) made->mapped = true;
      } else if (std::regex_search(line, found, entered)) {
        if (auto* made = named(found[1])) made->focusedAt = index + 1;
      } else if (std::regex_search(line, found, destroyed)) {
        if (const auto* made = named(found[1])) current.erase(made->surface);
        current.erase(found[1]);
      }
    }
  }

  // The last toplevel given this title.
  std::optional<TracedToplevel> titled(const std::string& title) const {
    for (auto made = toplevels_.rbegin(); made != toplevels_.rend(); ++made) {
      if (made->title == title) return *made;
    }
    return std::nullopt;
  }
  std::size_t lines() const { return lines_.size(); }
  // The first line (1-based) after `after` holding `text`; 0 when none.
  std::size_t lineWith(const std::string& text, std::size_t after = 0) const {
    for (std::size_t index = after; index < lines_.size(); ++index) {
      if (lines_[index].find(text) != std::string::npos) return index + 1;
    }
    return 0;
  }

 private:
  std::vector<std::string> lines_;
  std::vector<TracedToplevel> toplevels_;
};

// One way a GNOME session runs the host.
struct Session {
  const char* name;
  bool xwayland;           // the compositor runs Xwayland
  const char* gdkBackend;  // GDK_BACKEND, or null
  bool drawsOnWayland;     // the host's windows are Wayland surfaces
};

const Session kSessions[] = {
    {"PureWayland", false, nullptr, true},
    {"WaylandWithXwaylandBeside", true, "wayland", true},
    {"X11ThroughXwayland", true, "x11", false},
};

class WaylandSessionTest : public DesktopHostFixture, public ::testing::WithParamInterface<Session> {
 protected:
  void SetUp() override {
    if (const auto reason = WaylandCompositor::unavailable()) GTEST_SKIP() << *reason;
    DesktopHostFixture::SetUp();
    startCompositor();
  }
  void TearDown() override {
    if (sandbox.hostIsRunning()) sandbox.signalHostAndWait(SIGKILL, std::chrono::seconds(30));
    other.reset();
    client.reset();
    compositor.reset();
    DesktopHostFixture::TearDown();
  }
  void startCompositor() {
    const Session& session = GetParam();
    compositor.emplace(session.xwayland);
    // The session's runtime directory holds the compositor's socket and
    // the host's channel socket alike.
    for (const auto& [name, value] : compositor->clientEnvironment()) sandbox.setEnvironment(name, value);
    sandbox.setTemporaryDirectory(compositor->clientEnvironment().at("XDG_RUNTIME_DIR"));
    if (session.gdkBackend != nullptr) sandbox.setEnvironment("GDK_BACKEND", session.gdkBackend);
    if (session.drawsOnWayland) {
      sandbox.setEnvironment("WAYLAND_DEBUG", "1");
    } else {
      client.emplace(compositor->xDisplay());
    }
    keepFullStacksForTheToolkit();
  }

  WaylandTrace trace() const { return WaylandTrace(sandbox.hostLog()); }
  // Waits until the main window is on screen with the application's id.
  bool mainWindowIsMapped() {
    if (GetParam().drawsOnWayland) {
      return waitUntil([&] {
        const auto window = trace().titled(platform::kApplicationName);
        return window && window->mapped && window->appId == platform::kApplicationIdentifier;
      });
    }
    return waitUntil([&] {
      const ::Window window = client->findOfProcess(sandbox.hostPid());
      return window != 0 && client->isViewable(window) &&
             client->windowClass(window) ==
                 std::vector<std::string>{platform::kApplicationIdentifier, platform::kApplicationIdentifier};
    });
  }
  std::string compositorLog() const { return compositor ? compositor->log() : std::string(); }

  std::optional<WaylandCompositor> compositor;
  std::optional<XClient> client;
  std::optional<TalkingChild> other;
};

void PrintTo(const Session& session, std::ostream* stream) { *stream << session.name; }

std::string sessionName(const ::testing::TestParamInfo<Session>& info) { return info.param.name; }

// The main window is mapped with the application's id (on Wayland its
// app_id, by which the compositor finds the desktop entry and the icon; on
// X11 its class), and a refused quit's dialog is a modal child of it.
TEST_P(WaylandSessionTest, MainWindowAndTheRefusedQuitsModalDialogOnIt) {
  prepareRestore(true);
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  ASSERT_TRUE(mainWindowIsMapped()) << sandbox.hostLog() << compositorLog();
  ::kill(sandbox.hostPid(), SIGTERM);
  if (GetParam().drawsOnWayland) {
    EXPECT_TRUE(waitUntil([&] {
      const auto dialog = trace().titled(kAlertTitle);
      return dialog && dialog->mapped && dialog->modal && dialog->parentTitle == platform::kApplicationName;
    })) << sandbox.hostLog();
  } else {
    // Mutter frames the dialog: it is found among the windows it manages.
    ::Window dialog = 0;
    EXPECT_TRUE(waitUntil([&] {
      for (const ::Window window : client->managedWindows()) {
        if (client->title(window) == kAlertTitle && client->isViewable(window)) dialog = window;
      }
      return dialog != 0;
    })) << sandbox.hostLog();
    EXPECT_EQ(client->transientFor(dialog), client->findOfProcess(sandbox.hostPid()));
    const auto states = client->atomListProperty(dialog, "_NET_WM_STATE");
    EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_MODAL"), states.end());
  }
  EXPECT_TRUE(sandbox.hostIsRunning()) << "a refused quit keeps the host";
  prepareRestore(false);
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
}

// A second start hands over its launcher's token: one the compositor gave
// for a launch after the person's key press brings the window forward from
// behind the other application; a made-up one does not.
TEST_P(WaylandSessionTest, ActivationWithTheCompositorsTokenFocusesTheWindowAndAMadeUpOneDoesNot) {
  const bool wayland = GetParam().drawsOnWayland;
  {
    // The compositor makes its keyboard at the first key it is told of, and
    // gives that keyboard's focus to whichever window it picks then, perhaps
    // the host's: a key the person meant for the other application would
    // then reach the host and count as the person's last interaction with
    // it. So the keyboard is made before the host's window exists.
    TalkingChild first("talven-wayland-test-client", {}, compositor->clientEnvironment());
    ASSERT_FALSE(first.launchToken().empty()) << first.output() << compositorLog();
  }
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  ASSERT_TRUE(mainWindowIsMapped()) << sandbox.hostLog() << compositorLog();
  other.emplace("talven-wayland-test-client", std::vector<std::string>{}, compositor->clientEnvironment());
  if (!wayland) {
    // The person types into the other application once it is in front, not
    // into the host's window while the other one is still on its way.
    const ::Window hostWindow = client->findOfProcess(sandbox.hostPid());
    ASSERT_TRUE(waitUntil([&] { return client->activeWindow() != hostWindow; })) << compositorLog();
  }
  const std::string token = other->launchToken();
  ASSERT_FALSE(token.empty()) << other->output() << compositorLog();
  ASSERT_TRUE(other->says("active")) << other->output() << compositorLog();

  const auto secondStart = [&](const std::string& launchToken) {
    auto environment = sandbox.environment();
    environment.erase("WAYLAND_DEBUG");
    // A launcher sets both to the one token.
    environment["DESKTOP_STARTUP_ID"] = launchToken;
    environment["XDG_ACTIVATION_TOKEN"] = launchToken;
    return runCommand({builtProgram("talven-host")}, &environment, std::chrono::seconds(60)).exitStatus;
  };
  ASSERT_EQ(secondStart("made-up-token"), 0);
  if (wayland) {
    // The compositor has dealt with the activation once it has answered a
    // request that the host sent after it on the same connection.
    ASSERT_TRUE(waitUntil([&] {
      const WaylandTrace now = trace();
      const std::size_t activated = now.lineWith("activate(\"made-up-token\"");
      return activated != 0 && now.lineWith("_v1@", activated) != 0 && now.lineWith(".done(\"", activated) != 0;
    })) << sandbox.hostLog();
  } else {
    const ::Window window = client->findOfProcess(sandbox.hostPid());
    ASSERT_TRUE(waitUntil([&] { return client->textProperty(window, "_NET_STARTUP_ID") == "made-up-token"; }));
  }
  std::size_t since = other->saidSoFar();
  other->tell("status");
  ASSERT_TRUE(other->says("status active", since)) << other->output() << compositorLog();
  EXPECT_EQ(other->output().find("inactive"), std::string::npos) << "a made-up token took the focus";

  since = other->saidSoFar();
  ASSERT_EQ(secondStart(token), 0);
  EXPECT_TRUE(other->says("inactive", since)) << other->output() << compositorLog();
  if (wayland) {
    EXPECT_TRUE(waitUntil([&] {
      const WaylandTrace now = trace();
      const auto window = now.titled(platform::kApplicationName);
      return window && window->focusedAt > now.lineWith("activate(\"" + token + "\"");
    })) << sandbox.hostLog();
  } else {
    const ::Window window = client->findOfProcess(sandbox.hostPid());
    EXPECT_TRUE(waitUntil([&] { return client->activeWindow() == window; })) << client->activeWindow();
  }
  // And a start with no token at all: the window comes forward with the
  // person's last interaction, never with a time of 0.
  const std::size_t tracedBefore = trace().lines();
  const ::Window window = wayland ? 0 : client->findOfProcess(sandbox.hostPid());
  // Mutter keeps a minimized window mapped and says so in its state.
  const auto minimized = [&] {
    const auto states = client->atomListProperty(window, "_NET_WM_STATE");
    return std::find(states.begin(), states.end(), "_NET_WM_STATE_HIDDEN") != states.end();
  };
  if (!wayland) {
    client->iconify(window);
    ASSERT_TRUE(waitUntil(minimized));
  }
  ASSERT_EQ(secondStart(""), 0);
  if (wayland) {
    // The toolkit asks the compositor for a token against the last input's
    // serial, and activates with it.
    EXPECT_TRUE(waitUntil([&] { return trace().lineWith(".done(\"", tracedBefore) != 0; })) << sandbox.hostLog();
  } else {
    // Back on screen once the window manager has dealt with the request.
    EXPECT_TRUE(waitUntil([&] { return !minimized(); })) << sandbox.hostLog() << compositorLog();
  }
  EXPECT_EQ(compositorLog().find("Buggy client"), std::string::npos) << compositorLog();
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
}

// The compositor ends (the session ends, or it crashes) while the host runs
// a core and owns the proxy, perhaps just after the session's SIGTERM or
// SIGHUP: the host ends as a quit does, restoring the proxy and then stopping
// the core, without an alert. When that quit is refused (the restore fails)
// the host exits all the same, keeping the snapshot and the core.
TEST_P(WaylandSessionTest, TheCompositorsEndEndsTheHostAsAQuitDoes) {
  const struct {
    const char* what;
    int signal;  // sent just before the compositor goes; 0: none
    bool restoreFails;
  } endings[] = {{"compositor alone", 0, false},
                 {"SIGHUP with the compositor going", SIGHUP, false},
                 {"SIGTERM with the compositor going", SIGTERM, false},
                 {"compositor alone, the restore failing", 0, true}};
  bool first = true;
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.what);
    if (!first) {
      other.reset();
      client.reset();
      startCompositor();
    }
    first = false;
    std::filesystem::remove_all(sandbox.dataHome() + "/TALVEN");
    std::filesystem::remove(sandbox.root() + "/host.log");
    ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
    const pid_t core = launchCore();
    prepareRestore(ending.restoreFails);
    ASSERT_TRUE(mainWindowIsMapped()) << sandbox.hostLog() << compositorLog();
    client.reset();
    if (ending.signal != 0) ::kill(sandbox.hostPid(), ending.signal);
    compositor->kill();
    EXPECT_EQ(sandbox.waitForHostExit(std::chrono::seconds(60)), 0) << sandbox.hostLog();
    EXPECT_EQ(sandbox.hostLog().find(kAlertTitle), std::string::npos) << "no alert: nothing can show one";
    if (ending.restoreFails) {
      EXPECT_TRUE(std::filesystem::exists(snapshotPath()));
      EXPECT_TRUE(processIsAlive(core));
      EXPECT_TRUE(logShows("[AppDelegate] Keeping VeyraCore alive because proxy restore failed")) << sandbox.hostLog();
    } else {
      EXPECT_TRUE(proxyRestored()) << wifi().dump();
      EXPECT_FALSE(std::filesystem::exists(snapshotPath()));
      EXPECT_TRUE(waitUntilProcessGone(core, std::chrono::seconds(10)));
    }
  }
}

// A host that cannot draw says in one line which displays it tried and why
// each failed. One that started beside a compositor it was not let use
// (GDK_BACKEND names only X11, and there is none) still ends with it, as the
// session ends: as a quit does, restoring the proxy and stopping the core.
// The toolkit's own request waits in the connection's buffer when the
// compositor goes: the toolkit never flushes it (which would end the process
// with _exit(1)) and never runs again; the host's work goes on to a normal
// exit.
TEST(LostCompositor, TheToolkitNeverFlushesToItAgainAndTheHostGoesOn) {
  if (const auto reason = WaylandCompositor::unavailable()) GTEST_SKIP() << *reason;
  WaylandCompositor compositor(false);
  TalkingChild probe("talven-lost-display-probe", {"wayland"}, compositor.clientEnvironment());
  ASSERT_TRUE(probe.says("ready")) << probe.output();
  compositor.kill();
  probe.tell("");
  const auto status = probe.waitForExit();
  ASSERT_TRUE(status) << probe.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << ": " << probe.output();
  EXPECT_TRUE(probe.says("the callback returned")) << probe.output();
  EXPECT_NE(probe.output().find(
                "[AppDelegate] The connection to the display was lost; windows and alerts go on without it\n"),
            std::string::npos)
      << probe.output();
  EXPECT_TRUE(probe.says("the host went on")) << probe.output();
  EXPECT_EQ(probe.output().find("the toolkit ran after the loss"), std::string::npos) << probe.output();
}

class HeadlessHostTest : public DesktopHostFixture {};

TEST_F(HeadlessHostTest, SaysWhyAndEndsWithTheSessionsCompositor) {
  if (const auto reason = WaylandCompositor::unavailable()) GTEST_SKIP() << *reason;
  sandbox.setEnvironment("WAYLAND_DISPLAY", sandbox.root() + "/no-compositor");
  sandbox.setEnvironment("DISPLAY", sandbox.root() + "/no-display:0");
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  EXPECT_TRUE(logShows("[AppDelegate] No display could be opened, so windows and alerts go on headless: Wayland \"" +
                       sandbox.root() + "/no-compositor\": no compositor could be reached there")) << sandbox.hostLog();
  EXPECT_TRUE(logShows("; X11 \"" + sandbox.root() + "/no-display:0\": the X library could not open it\n"))
      << sandbox.hostLog();
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();

  WaylandCompositor compositor(false);
  std::filesystem::remove(sandbox.root() + "/host.log");
  for (const auto& [name, value] : compositor.clientEnvironment()) sandbox.setEnvironment(name, value);
  sandbox.setTemporaryDirectory(compositor.clientEnvironment().at("XDG_RUNTIME_DIR"));
  sandbox.setEnvironment("GDK_BACKEND", "x11");
  sandbox.setEnvironment("DISPLAY", "");
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  EXPECT_TRUE(logShows("Wayland \"talven-test-wayland\": answers, but GDK_BACKEND leaves it out; X11: DISPLAY is not "
                       "set; the host ends when Wayland \"talven-test-wayland\" ends, as the session does"))
      << sandbox.hostLog();
  const pid_t core = launchCore();
  prepareRestore(false);
  compositor.kill();
  EXPECT_EQ(sandbox.waitForHostExit(std::chrono::seconds(60)), 0) << sandbox.hostLog();
  EXPECT_TRUE(proxyRestored()) << wifi().dump();
  EXPECT_FALSE(std::filesystem::exists(snapshotPath()));
  EXPECT_TRUE(waitUntilProcessGone(core, std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Sessions, WaylandSessionTest, ::testing::ValuesIn(kSessions), sessionName);

}  // namespace
}  // namespace talven::testing
