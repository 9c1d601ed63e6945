// A real talven-host on an X server of the test's own, seen as a person and
// the desktop see it: through the X server's windows, titles and focus.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/build_settings.h"
#include "platform/notification_center.h"
#include "platform/startup_token.h"
#include "platform/unix_socket.h"
#include "platform/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/test_support.h"
#include "tests/desktop/desktop_host_fixture.h"
#include "tests/desktop/talking_child.h"
// Last: the X headers' macros (Status, None) would clash with the above.
#include "tests/desktop/x_server.h"

extern char** environ;

namespace talven::testing {
namespace {

using nlohmann::json;

constexpr const char kLockFailureTitle[] = "TALVEN 无法启动";

class DesktopHostTest : public DesktopHostFixture {
 protected:
  void SetUp() override {
    DesktopHostFixture::SetUp();
    client = std::make_unique<XClient>(server.displayName());
    sandbox.setEnvironment("DISPLAY", server.displayName());
  }
  // The host goes before its X server does, as before.
  void TearDown() override {
    if (sandbox.hostIsRunning()) sandbox.signalHostAndWait(SIGKILL, std::chrono::seconds(30));
    DesktopHostFixture::TearDown();
  }

  // The next start, with no display and a network settings tool that lets
  // the restore through; the snapshot stays as it was.
  void startHeadlessWithTheRestoreMended() {
    json state = json::parse(readFile(sandbox.networkSetupState()));
    state["faults"] = json::array();
    writeFile(sandbox.networkSetupState(), state.dump());
    sandbox.setEnvironment("DISPLAY", sandbox.root() + "/no-display:0");
    ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  }
  ::Window mainWindow() {
    ::Window found = 0;
    waitUntil([&] { return (found = client->findOfProcess(sandbox.hostPid())) != 0 && client->isViewable(found); });
    return found;
  }

  XServer server;
  std::unique_ptr<XClient> client;
};

TEST_F(DesktopHostTest, MainWindowAppearsWithTheHostsPidAndTheApplicationClass) {
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const ::Window window = mainWindow();
  ASSERT_NE(window, 0u) << "no window of the host's process is on screen";
  EXPECT_EQ(client->windowClass(window), (std::vector<std::string>{platform::kApplicationIdentifier,
                                                                    platform::kApplicationIdentifier}));
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
  EXPECT_TRUE(waitUntil([&] { return !client->isViewable(window); }));
}

// A refused quit shows the dialog on the main window; the host goes on
// serving while it is up, and pressing its button or closing its window
// dismisses it. A later quit that can go ahead still ends the host.
TEST_F(DesktopHostTest, RefusedQuitShowsTheDialogUntilThePersonDismissesIt) {
  prepareRestore(true);
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const ::Window window = mainWindow();
  ASSERT_NE(window, 0u);
  for (const bool byButton : {true, false}) {
    ::kill(sandbox.hostPid(), SIGTERM);
    ::Window dialog = 0;
    ASSERT_TRUE(waitUntil([&] { return (dialog = client->findViewable(kAlertTitle)) != 0; })) << sandbox.hostLog();
    EXPECT_EQ(client->transientFor(dialog), window) << "a sheet on the main window";
    EXPECT_EQ(client->processId(dialog), sandbox.hostPid());
    EXPECT_TRUE(sandbox.hostIsRunning());
    EXPECT_EQ(sandbox.talvenctl({"call", "endProxyLifecycleTransaction", R"({"token":"x"})"}).exitStatus, 0)
        << "the channel is answered while the dialog is up";
    EXPECT_EQ(sandbox.hostLog().find(kRestoreFailure), std::string::npos) << "on screen, not on standard error";
    if (byButton) {
      // A person presses again when the first press came before the dialog
      // was ready for it.
      auto lastPress = std::chrono::steady_clock::now() - std::chrono::seconds(10);
      EXPECT_TRUE(waitUntil([&] {
        if (client->findViewable(kAlertTitle) == 0) return true;
        if (std::chrono::steady_clock::now() - lastPress > std::chrono::seconds(1)) {
          client->focus(dialog);
          client->pressKey("Return");
          lastPress = std::chrono::steady_clock::now();
        }
        return false;
      }));
    } else {
      XEvent close{};
      close.xclient.type = ClientMessage;
      close.xclient.window = dialog;
      close.xclient.message_type = XInternAtom(client->display(), "WM_PROTOCOLS", False);
      close.xclient.format = 32;
      close.xclient.data.l[0] = static_cast<long>(XInternAtom(client->display(), "WM_DELETE_WINDOW", False));
      close.xclient.data.l[1] = CurrentTime;
      XSendEvent(client->display(), dialog, False, NoEventMask, &close);
      XSync(client->display(), False);
    }
    EXPECT_TRUE(waitUntil([&] { return client->findViewable(kAlertTitle) == 0; })) << (byButton ? "button" : "close");
    EXPECT_TRUE(sandbox.hostIsRunning());
    EXPECT_TRUE(client->isViewable(window));
  }
  prepareRestore(false);
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
}

// A start that cannot take the instance lock (a state directory others may
// write) shows why on the desktop, not only in the log, and ends with
// status 1 once the person has read it.
TEST_F(DesktopHostTest, AStartThatCannotTakeTheLockShowsWhyInADialog) {
  std::filesystem::create_directories(sandbox.stateDirectory());
  ASSERT_EQ(::chmod(sandbox.stateDirectory().c_str(), 0777), 0);
  auto environment = sandbox.environment();
  std::optional<CommandResult> ended;
  std::thread start([&] { ended = runCommand({builtProgram("talven-host")}, &environment, std::chrono::seconds(60)); });
  ::Window dialog = 0;
  EXPECT_TRUE(waitUntil([&] { return (dialog = client->findViewable(kLockFailureTitle)) != 0; }));
  auto lastPress = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  EXPECT_TRUE(waitUntil([&] {
    if (dialog == 0 || client->findViewable(kLockFailureTitle) == 0) return true;
    if (std::chrono::steady_clock::now() - lastPress > std::chrono::seconds(1)) {
      client->focus(dialog);
      client->pressKey("Return");
      lastPress = std::chrono::steady_clock::now();
    }
    return false;
  }));
  start.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exitStatus, 1) << ended->standardError;
  EXPECT_NE(ended->standardError.find("[AppDelegate] The instance lock could not be taken, so this start ends: " +
                                      sandbox.stateDirectory() +
                                      " is not a directory of this user closed to everyone else"),
            std::string::npos)
      << ended->standardError;
  EXPECT_EQ(ended->standardError.find(kLockFailureTitle), std::string::npos) << "on screen, not on standard error";
}

TEST_F(DesktopHostTest, SecondStartDeiconifiesAndRaisesTheFirstWindow) {
  TestWindowManager manager(server.displayName());
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const ::Window window = mainWindow();
  ASSERT_NE(window, 0u);
  const ::Window cover = client->mapCoveringWindow(1600, 1000);
  client->iconify(window);
  ASSERT_TRUE(waitUntil([&] { return !client->isViewable(window); }));

  auto environment = sandbox.environment();
  const auto second = runCommand({builtProgram("talven-host")}, &environment, std::chrono::seconds(60));
  EXPECT_EQ(second.exitStatus, 0) << second.standardError;
  EXPECT_TRUE(waitUntil([&] {
    return client->isViewable(window) && client->isTopmostViewable(window) && client->inputFocus() == window;
  }));
  EXPECT_TRUE(sandbox.hostIsRunning());
  XDestroyWindow(client->display(), cover);
}

// The main window's title is hidden in its header, but task bars and window
// switchers show it by the application's name and with its icon, the one the
// install puts in the icon theme.
TEST_F(DesktopHostTest, MainWindowGoesByTheApplicationsNameAndIcon) {
  const std::string share = sandbox.root() + "/share";
  std::filesystem::create_directories(share + "/icons/hicolor/scalable/apps");
  writeFile(share + "/icons/hicolor/index.theme",
            "[Icon Theme]\nName=Hicolor\nDirectories=scalable/apps\n\n"
            "[scalable/apps]\nSize=128\nMinSize=8\nMaxSize=512\nType=Scalable\n");
  std::filesystem::copy_file(std::string(TALVEN_SOURCE_DIR) + "/packaging/application_icon.svg",
                             share + "/icons/hicolor/scalable/apps/" + platform::kApplicationIdentifier + ".svg");
  sandbox.setEnvironment("XDG_DATA_DIRS", share + ":/usr/share");
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const ::Window window = mainWindow();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(client->title(window), platform::kApplicationName);
  EXPECT_EQ(client->textProperty(window, "WM_NAME"), platform::kApplicationName);
  EXPECT_TRUE(client->hasIcon(window));
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
}

// Where the desktop prevents focus stealing, a window comes forward only as
// the start a launcher announced: the host presents its window with its own
// launch's token, and a second start hands its token over with the request,
// whose window then carries it, and each startup is reported complete.
TEST_F(DesktopHostTest, SecondStartHandsItsStartupTokenToTheWindowItBringsForward) {
  TestWindowManager manager(server.displayName());
  client->watchStartupNotifications();
  const auto completed = [&](const std::string& token) {
    const auto messages = client->startupNotifications();
    return std::find(messages.begin(), messages.end(), "remove: ID=\"" + token + "\"") != messages.end();
  };
  sandbox.setEnvironment("DESKTOP_STARTUP_ID", "talven-first_TIME100");
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const ::Window window = mainWindow();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(client->textProperty(window, "_NET_STARTUP_ID"), "talven-first_TIME100");
  EXPECT_TRUE(waitUntil([&] { return completed("talven-first_TIME100"); }));

  struct Launch {
    const char* variable;
    const char* token;
  };
  for (const Launch launch : {Launch{"DESKTOP_STARTUP_ID", "talven-second_TIME200"},
                              Launch{"XDG_ACTIVATION_TOKEN", "wayland-token-3f2a"}}) {
    SCOPED_TRACE(launch.variable);
    client->iconify(window);
    ASSERT_TRUE(waitUntil([&] { return !client->isViewable(window); }));
    auto environment = sandbox.environment();
    environment.erase("DESKTOP_STARTUP_ID");
    environment[launch.variable] = launch.token;
    const auto second = runCommand({builtProgram("talven-host")}, &environment, std::chrono::seconds(60));
    EXPECT_EQ(second.exitStatus, 0) << second.standardError;
    EXPECT_TRUE(waitUntil([&] { return client->isViewable(window); }));
    EXPECT_TRUE(waitUntil([&] { return client->textProperty(window, "_NET_STARTUP_ID") == launch.token; }))
        << client->textProperty(window, "_NET_STARTUP_ID");
    EXPECT_TRUE(waitUntil([&] { return completed(launch.token); }));
  }

  // Any process of the user can send to the socket: what is not a token
  // still brings the window forward, and is never used as one.
  const std::string socket = sandbox.activationSocketPath();
  for (const std::string& sent : {std::string("a\nremove: ID=x"), std::string(platform::kMaximumStartupTokenLength + 1, 't'),
                                  std::string(platform::kMaximumNotificationUserInfo + 10, 'u'),
                                  std::string("token\x01"), std::string("\xc3\xa9t\xc3\xa9")}) {
    client->iconify(window);
    ASSERT_TRUE(waitUntil([&] { return !client->isViewable(window); }));
    ASSERT_TRUE(platform::sendUnixDatagram(socket, sent.data(), sent.size()));
    EXPECT_TRUE(waitUntil([&] { return client->isViewable(window); })) << sent.size();
    // Presented without a token, the window keeps none or the last one.
    const std::string carried = client->textProperty(window, "_NET_STARTUP_ID");
    EXPECT_TRUE(carried.empty() || carried == "wayland-token-3f2a") << carried;
  }
  const std::vector<std::string> announced{"remove: ID=\"talven-first_TIME100\"",
                                           "remove: ID=\"talven-second_TIME200\"", "remove: ID=\"wayland-token-3f2a\""};
  for (const auto& message : client->startupNotifications()) {
    EXPECT_NE(std::find(announced.begin(), announced.end(), message), announced.end()) << message;
  }
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
}

// The X server ends while the host runs a core and owns the proxy, perhaps
// in the middle of a session's quit signal: the host ends as a quit does,
// restoring the proxy and then stopping the core, without an alert.
TEST_F(DesktopHostTest, LostDisplayEndsTheHostAsAQuitDoes) {
  const struct {
    const char* what;
    int signal;  // sent just before the display goes; 0: none
  } endings[] = {{"display alone", 0}, {"SIGHUP with the display going", SIGHUP},
                 {"SIGTERM with the display going", SIGTERM}};
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.what);
    XServer display;
    sandbox.setEnvironment("DISPLAY", display.displayName());
    keepFullStacksForTheToolkit();
    std::filesystem::remove_all(sandbox.dataHome() + "/TALVEN");
    ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
    const pid_t core = launchCore();
    prepareRestore(false);
    {
      XClient watcher(display.displayName());
      ASSERT_TRUE(waitUntil([&] { return watcher.findOfProcess(sandbox.hostPid()) != 0; }));
    }
    if (ending.signal != 0) ::kill(sandbox.hostPid(), ending.signal);
    display.kill();
    EXPECT_EQ(sandbox.waitForHostExit(std::chrono::seconds(60)), 0) << sandbox.hostLog();
    EXPECT_EQ(wifi().at("secureWeb"), json({{"enabled", true}, {"server", "proxy.example"}, {"port", 8080}}));
    EXPECT_EQ(wifi().at("web").at("enabled"), false);
    EXPECT_FALSE(std::filesystem::exists(snapshotPath()));
    EXPECT_TRUE(waitUntilProcessGone(core, std::chrono::seconds(10)));
    EXPECT_EQ(sandbox.hostLog().find(kAlertTitle), std::string::npos) << "no alert: nothing can show one";
  }
}

// When that quit is refused (the restore fails), the host exits all the same,
// so that it holds the instance lock no longer, and keeps the snapshot and
// the core; the next start restores the proxy.
TEST_F(DesktopHostTest, LostDisplayWithAFailingRestoreExitsKeepingSnapshotAndCore) {
  keepFullStacksForTheToolkit();
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  prepareRestore(true);
  ASSERT_NE(mainWindow(), 0u);
  client.reset();
  server.kill();
  EXPECT_EQ(sandbox.waitForHostExit(std::chrono::seconds(60)), 0) << sandbox.hostLog();
  EXPECT_TRUE(logShows("[AppDelegate] The quit without a display could not restore the system proxy; exiting anyway"))
      << sandbox.hostLog();
  EXPECT_TRUE(logShows("[AppDelegate] Keeping VeyraCore alive because proxy restore failed")) << sandbox.hostLog();
  EXPECT_EQ(sandbox.hostLog().find(kRestoreFailure), std::string::npos) << "no alert";
  EXPECT_TRUE(std::filesystem::exists(snapshotPath()));
  EXPECT_TRUE(processIsAlive(core));

  startHeadlessWithTheRestoreMended();
  EXPECT_TRUE(logShows("[AppDelegate] Proxy restore state left behind was restored and retired")) << sandbox.hostLog();
  EXPECT_FALSE(std::filesystem::exists(snapshotPath()));
  EXPECT_TRUE(processIsAlive(core)) << "the start never touches a core";
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
  EXPECT_TRUE(waitUntilProcessGone(core, std::chrono::seconds(10))) << "the quit stops it through its record";
}

// A session manager that gets no exit after its SIGTERM (the quit was
// refused) kills the host: the snapshot survives and the next start restores.
TEST_F(DesktopHostTest, SigkillAfterARefusedQuitLeavesTheSnapshotForTheNextStart) {
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  prepareRestore(true);
  ASSERT_NE(mainWindow(), 0u);
  ::kill(sandbox.hostPid(), SIGTERM);
  ASSERT_TRUE(waitUntil([&] { return client->findViewable(kAlertTitle) != 0; })) << sandbox.hostLog();
  ::kill(sandbox.hostPid(), SIGKILL);
  ASSERT_TRUE(sandbox.waitForHostExit(std::chrono::seconds(10)));
  EXPECT_TRUE(std::filesystem::exists(snapshotPath()));

  startHeadlessWithTheRestoreMended();
  EXPECT_TRUE(logShows("[AppDelegate] Proxy restore state left behind was restored and retired")) << sandbox.hostLog();
  EXPECT_EQ(wifi().at("secureWeb"), json({{"enabled", true}, {"server", "proxy.example"}, {"port", 8080}}));
  EXPECT_FALSE(std::filesystem::exists(snapshotPath()));
  EXPECT_TRUE(processIsAlive(core));
}

// A quit that an open transaction holds when the display goes is not
// cancelled after its 30 seconds, as it would be with a display: the host
// could never be asked again.
TEST_F(DesktopHostTest, LostDisplayEndsAQuitThatATransactionHolds) {
  keepFullStacksForTheToolkit();
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  prepareRestore(false);
  ASSERT_NE(mainWindow(), 0u);
  // Over the sandbox's own connection, which stays open: the token stays.
  const auto begun = sandbox.call("beginProxyLifecycleTransaction");
  ASSERT_TRUE(begun && *begun && !(*begun)->isError);
  client.reset();
  server.kill();
  EXPECT_TRUE(logShows("[AppDelegate] The display is gone for good")) << sandbox.hostLog();
  EXPECT_EQ(sandbox.waitForHostExit(std::chrono::seconds(25)), std::nullopt) << "held for the transaction first";
  EXPECT_EQ(sandbox.waitForHostExit(std::chrono::seconds(60)), 0) << sandbox.hostLog();
  EXPECT_FALSE(std::filesystem::exists(snapshotPath()));
  EXPECT_TRUE(waitUntilProcessGone(core, std::chrono::seconds(10)));
}

// Twenty refusals for one reason while its alert is up: the one dialog is
// presented again each time instead of another opened on top of it. Without
// a display each refusal still tells its reason, once more.
TEST_F(DesktopHostTest, RepeatedRefusalsPresentTheOneAlertAgain) {
  for (const bool headless : {false, true}) {
    SCOPED_TRACE(headless ? "headless" : "desktop");
    prepareRestore(true);
    const std::string journal = sandbox.root() + "/journal.jsonl";
    std::filesystem::remove(journal);
    std::filesystem::remove(sandbox.root() + "/host.log");
    sandbox.setEnvironment("TALVEN_NETWORKSETUP_JOURNAL", journal);
    if (headless) sandbox.setEnvironment("DISPLAY", sandbox.root() + "/no-display:0");
    ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
    if (!headless) {
      ASSERT_NE(mainWindow(), 0u);
    }
    const auto occurrences = [](const std::string& text, const std::string& of) {
      std::size_t count = 0;
      for (auto at = text.find(of); at != std::string::npos; at = text.find(of, at + of.size())) ++count;
      return count;
    };
    const auto restoreAttempts = [&] {
      return std::filesystem::exists(journal) ? occurrences(readFile(journal), "-setsecurewebproxy") : std::size_t{0};
    };
    std::size_t reports = 0;
    for (int refusal = 0; refusal < 20; ++refusal) {
      const std::size_t before = restoreAttempts();
      ::kill(sandbox.hostPid(), SIGTERM);
      ASSERT_TRUE(waitUntil([&] { return restoreAttempts() > before; })) << "refusal " << refusal;
      // Answered once the quit check, alert included, has finished on the
      // main thread.
      ASSERT_EQ(sandbox.talvenctl({"call", "endProxyLifecycleTransaction", R"({"token":"x"})"}).exitStatus, 0);
      if (headless) {
        EXPECT_TRUE(waitUntil([&] { return occurrences(sandbox.hostLog(), kRestoreFailure) > reports; }))
            << "refusal " << refusal;
        reports = occurrences(sandbox.hostLog(), kRestoreFailure);
      }
    }
    EXPECT_TRUE(sandbox.hostIsRunning());
    if (!headless) {
      ASSERT_TRUE(waitUntil([&] { return client->findViewable(kAlertTitle) != 0; }));
      std::size_t dialogs = 0;
      for (const ::Window window : client->topLevelWindows()) {
        if (client->title(window) == kAlertTitle) ++dialogs;
      }
      EXPECT_EQ(dialogs, 1u);
    }
    prepareRestore(false);
    EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
  }
}

// A display that cannot be opened leaves the host headless: the alert's
// texts go to the log.
TEST_F(DesktopHostTest, DisplayThatCannotBeOpenedLeavesTheHostHeadless) {
  prepareRestore(true);
  // A socket path where nothing listens: a display number freed by a killed
  // server could be taken at once by another test's server.
  sandbox.setEnvironment("DISPLAY", sandbox.root() + "/no-display:0");
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  ::kill(sandbox.hostPid(), SIGTERM);
  EXPECT_TRUE(logShows(kRestoreFailure)) << sandbox.hostLog();
  EXPECT_EQ(sandbox.waitForHostExit(std::chrono::seconds(1)), std::nullopt) << "the refused quit keeps the host running";
  prepareRestore(false);
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
}

// The probe program of the platform layer on an X server of its own, with
// its standard input and its merged output through pipes.
class LostDisplayProbe {
 public:
  explicit LostDisplayProbe(const std::vector<std::string>& arguments)
      : probe_("talven-lost-display-probe", arguments, {{"DISPLAY", server_.displayName()}, {"GDK_BACKEND", "x11"}}) {}

  // Waits until `text` has been said, or a minute passes.
  bool readUntil(const std::string& text) {
    return waitUntil([&] { return probe_.saidSoFar() > 0 && said(text); }, std::chrono::seconds(60));
  }
  bool said(const std::string& text) const { return probe_.output().find(text) != std::string::npos; }
  const std::string& output() const { return probe_.output(); }

  void endTheServerAndSayGo() {
    server_.kill();
    probe_.tell("");
  }
  void signal(int number) { probe_.signal(number); }
  // Its exit status once it has ended, reading its output to the end.
  std::optional<int> waitForExit() { return probe_.waitForExit(); }

 private:
  XServer server_;
  TalkingChild probe_;
};

constexpr const char kDisplayLostLine[] =
    "[AppDelegate] The connection to the display was lost; windows and alerts go on without it";

// The toolkit's own request on a connection that has just died: the call
// never returns into the toolkit, which would read the reply that never
// came; the toolkit never runs again; the host's work goes on to a normal
// exit.
TEST(LostDisplay, TheToolkitsFailedCallNeverReturnsAndTheHostGoesOn) {
  LostDisplayProbe probe({});
  ASSERT_TRUE(probe.readUntil("ready\n")) << probe.output();
  probe.endTheServerAndSayGo();
  const auto status = probe.waitForExit();
  ASSERT_TRUE(status) << probe.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << ": " << probe.output();
  EXPECT_TRUE(probe.said(kDisplayLostLine)) << probe.output();
  EXPECT_TRUE(probe.said("the host went on")) << probe.output();
  EXPECT_FALSE(probe.said("the toolkit's call returned")) << probe.output();
  EXPECT_FALSE(probe.said("the toolkit ran after the loss")) << probe.output();
}

// The display is lost inside a quit check, which therefore never answers:
// the delegate is told so and settles it, and a later quit signal is read
// and asked about again, so quitting still works.
TEST(LostDisplay, AQuitCheckCutShortIsSettledAndTheNextQuitIsAskedAgain) {
  LostDisplayProbe probe({"quit-check"});
  ASSERT_TRUE(probe.readUntil("ready\n")) << probe.output();
  probe.signal(SIGTERM);
  ASSERT_TRUE(probe.readUntil("checking\n")) << probe.output();
  probe.endTheServerAndSayGo();
  ASSERT_TRUE(probe.readUntil("abandoned\n")) << probe.output();
  probe.signal(SIGTERM);
  EXPECT_TRUE(probe.readUntil("asked again\n")) << probe.output();
  const auto status = probe.waitForExit();
  ASSERT_TRUE(status) << probe.output();
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << ": " << probe.output();
  EXPECT_TRUE(probe.said(kDisplayLostLine)) << probe.output();
  EXPECT_FALSE(probe.said("the toolkit's call returned")) << probe.output();
}

}  // namespace
}  // namespace talven::testing
