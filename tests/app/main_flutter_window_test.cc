// The main window's set-up on its three paths, and the delegate's direct answers.
#include "app/main_flutter_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "app/app_delegate.h"
#include "lifecycle/proxy_recovery.h"
#include "platform/file_system.h"
#include "platform/application.h"
#include "platform/flutter/ui_plugins.h"
#include "platform/flutter/view_controller.h"
#include "platform/main_queue.h"
#include "tests/support/test_support.h"

namespace talven::app {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kStyle = platform::kWindowStyleMaskTitled | platform::kWindowStyleMaskResizable;

// Records whether the application was asked to quit, and answers cancel.
class QuitRecorder : public platform::ApplicationDelegate {
 public:
  platform::TerminateReply applicationShouldTerminate(platform::Application&) override {
    ++requests;
    return platform::TerminateReply::cancel;
  }
  int requests = 0;
};

class MainFlutterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ::chmod(runtime.path().c_str(), 0700); }
  void TearDown() override { platform::Application::shared().setDelegate(nullptr); }
  std::string socketPath() const { return runtime.file(".talven-core-process.sock"); }
  testing::TemporaryDirectory runtime;
  testing::TemporaryDirectory state;
  // HOME too: a start locks the state directory of the home as well.
  testing::EnvironmentScope runtimeDirectory{
      {{"XDG_RUNTIME_DIR", runtime.path()}, {"XDG_STATE_HOME", state.path()}, {"HOME", state.path()}}};
};

// The interface draws under a hidden, transparent title bar on the host's
// own background, #181B3B.
TEST_F(MainFlutterWindowTest, IntegratedTitlebarAddsOnlyTheFullSizeContentBit) {
  for (const std::uint64_t mask : {kStyle, kStyle | platform::kWindowStyleMaskFullSizeContentView}) {
    MainFlutterWindow window({0, 0, 100, 100}, mask);
    window.configureIntegratedTitlebar();
    EXPECT_EQ(window.styleMask(), kStyle | 0x8000);
    EXPECT_EQ(window.title(), "");
    EXPECT_EQ(window.titleVisibility(), platform::kWindowTitleHidden);
    EXPECT_TRUE(window.titlebarAppearsTransparent());
    EXPECT_EQ(window.titlebarSeparatorStyle(), platform::kTitlebarSeparatorStyleNone);
    const auto color = window.backgroundColor();
    const auto eightBits = [](double component) { return std::lround(component * 255); };
    EXPECT_EQ((std::array{eightBits(color.red), eightBits(color.green), eightBits(color.blue), eightBits(color.alpha)}),
              (std::array{24L, 27L, 59L, 255L}));
  }
}

TEST_F(MainFlutterWindowTest, PrimaryBuildsTheInterfaceAndOpensTheChannel) {
  auto delegate = std::make_shared<AppDelegate>();
  auto& application = platform::Application::shared();
  application.setDelegate(delegate.get());
  const platform::Rect frame{10, 20, 800, 600};
  MainFlutterWindow window(frame, kStyle);
  window.awakeFromNib();

  EXPECT_TRUE(delegate->ownsInstanceLease());
  EXPECT_EQ(window.awakeFromNibCount(), 1);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(window.frame(), frame);
  auto* controller = dynamic_cast<platform::flutter::FlutterViewController*>(window.contentViewController());
  ASSERT_NE(controller, nullptr);
  EXPECT_EQ(controller->registeredPluginKeys(),
            (std::vector<std::string>{"ScreenInformationPlugin", "KeyValuePreferencesPlugin", "TrayMenuPlugin",
                                      "WindowManagementPlugin"}));
  EXPECT_EQ(platform::flutter::registeredUIPluginKeys(), controller->registeredPluginKeys());
  struct stat info {};
  ASSERT_EQ(::lstat(socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // Nothing is scheduled: no quit request reaches the delegate.
  platform::drainMainQueue();
  EXPECT_FALSE(application.hasTerminated());
  EXPECT_EQ(delegate->terminationLease->state(), lifecycle::ApplicationTerminationLeaseState::idle());
}

// Something else at the socket's name is left alone, so the interface can
// never reach this primary: it says so.
TEST_F(MainFlutterWindowTest, PrimaryWhoseSocketCannotBeMadeSaysSo) {
  testing::writeFile(socketPath(), "not a socket");
  auto delegate = std::make_shared<AppDelegate>();
  platform::Application::shared().setDelegate(delegate.get());
  testing::LogCapture log;
  MainFlutterWindow window({0, 0, 800, 600}, kStyle);
  window.awakeFromNib();
  EXPECT_TRUE(delegate->ownsInstanceLease());
  EXPECT_TRUE(log.contains("[AppDelegate] Core process channel socket could not be created; the channel is unreachable"));
  EXPECT_EQ(testing::readFile(socketPath()), "not a socket");
}

TEST_F(MainFlutterWindowTest, SecondaryHidesAsksThePrimaryAndQuitsWithoutInterface) {
  auto primary = std::make_shared<AppDelegate>();
  ASSERT_TRUE(primary->acquireInstanceLease());
  auto secondary = std::make_shared<AppDelegate>();
  auto& application = platform::Application::shared();
  application.setDelegate(secondary.get());
  MainFlutterWindow window({0, 0, 800, 600}, kStyle);
  window.awakeFromNib();
  EXPECT_FALSE(secondary->ownsInstanceLease());
  EXPECT_EQ(window.awakeFromNibCount(), 1);
  EXPECT_FALSE(window.isVisible());
  EXPECT_EQ(window.contentViewController(), nullptr);
  // The quit request comes on the next pass of the main queue, not inside
  // the set-up; a recorder answers it so that this process goes on.
  QuitRecorder recorder;
  application.setDelegate(&recorder);
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return recorder.requests == 1; }, 5s));
}

// A snapshot left behind is restored at start by a primary alone, as the
// queue's first work; a secondary never reads it (nothing runs the network
// settings tool, nothing is logged about it).
TEST_F(MainFlutterWindowTest, OnlyAPrimaryRecoversTheProxyLeftBehind) {
  testing::TemporaryDirectory data;
  const std::string journal = data.file("journal.jsonl");
  testing::EnvironmentScope environment({{"XDG_DATA_HOME", data.path()},
                                         {"TALVEN_NETWORKSETUP_STATE", data.file("networksetup.json")},
                                         {"TALVEN_NETWORKSETUP_JOURNAL", journal}});
  const std::string owned = R"({"enabled": true, "server": "127.0.0.1", "port": 7890})";
  testing::writeFile(data.file("networksetup.json"),
                     R"({"services": [{"name": "Wi-Fi", "web": )" + owned + R"(, "secureWeb": )" + owned +
                         R"(, "socks": )" + owned + "}]}");
  const std::string off = R"({"enabled": false, "server": "", "port": 0})";
  ::mkdir(data.file("TALVEN").c_str(), 0700);
  const std::string snapshot = data.file("TALVEN/system_proxy.json");
  testing::writeFile(snapshot, R"({"_ownedProxyHost": "127.0.0.1", "_ownedProxyPort": 7890, "Wi-Fi": {"web": )" + off +
                                   R"(, "secureWeb": )" + off + R"(, "socks": )" + off + "}}");
  auto& application = platform::Application::shared();
  testing::LogCapture log;
  QuitRecorder recorder;

  auto primary = std::make_shared<AppDelegate>();
  ASSERT_TRUE(primary->acquireInstanceLease());
  auto secondary = std::make_shared<AppDelegate>();
  application.setDelegate(secondary.get());
  MainFlutterWindow secondWindow({0, 0, 800, 600}, kStyle);
  secondWindow.awakeFromNib();
  application.setDelegate(&recorder);
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return recorder.requests == 1; }, 5s));
  secondary->performCoreProcessOperationAndWait([] {});
  EXPECT_FALSE(platform::pathEntryExists(journal)) << "the secondary ran the network settings tool";
  EXPECT_FALSE(log.contains(lifecycle::kProxyStateLeftBehindLine));
  EXPECT_TRUE(platform::pathEntryExists(snapshot));

  primary->releaseInstanceLease();
  auto next = std::make_shared<AppDelegate>();
  application.setDelegate(next.get());
  MainFlutterWindow window({0, 0, 800, 600}, kStyle);
  window.awakeFromNib();
  ASSERT_TRUE(next->ownsInstanceLease());
  next->performCoreProcessOperationAndWait([] {});
  EXPECT_TRUE(log.contains(lifecycle::kProxyStateLeftBehindLine));
  EXPECT_TRUE(log.contains(lifecycle::kProxyStateLeftBehindRestoredLine));
  EXPECT_FALSE(platform::pathEntryExists(snapshot));
}

TEST_F(MainFlutterWindowTest, MissingOrForeignDelegateHidesAndQuitsSilently) {
  auto& application = platform::Application::shared();
  QuitRecorder foreign;
  for (platform::ApplicationDelegate* delegate : {static_cast<platform::ApplicationDelegate*>(nullptr),
                                                  static_cast<platform::ApplicationDelegate*>(&foreign)}) {
    application.setDelegate(delegate);
    MainFlutterWindow window({0, 0, 800, 600}, kStyle);
    window.awakeFromNib();
    EXPECT_EQ(window.awakeFromNibCount(), 1);
    EXPECT_FALSE(window.isVisible());
    EXPECT_EQ(window.contentViewController(), nullptr);
    EXPECT_EQ(window.styleMask(), kStyle | 0x8000) << "the title bar is configured on every path";
    // The scheduled quit request reaches whatever delegate is there when it runs.
    application.setDelegate(&foreign);
    const int before = foreign.requests;
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return foreign.requests == before + 1; }, 5s));
  }
  struct stat info {};
  EXPECT_NE(::lstat(socketPath().c_str(), &info), 0);
}

TEST(AppDelegateAnswers, LastWindowClosedNeverQuitsAndRestorableStateIsSecure) {
  AppDelegate delegate;
  auto& application = platform::Application::shared();
  EXPECT_FALSE(delegate.applicationShouldTerminateAfterLastWindowClosed(application));
  EXPECT_TRUE(delegate.applicationSupportsSecureRestorableState(application));
}

TEST(CoreProcessOperationQueue, RunsWorkInOrderAndWaitsForEarlierWork) {
  AppDelegate delegate;
  std::vector<int> order;
  for (int i = 0; i < 100; ++i) delegate.enqueueCoreProcessOperation([&order, i] { order.push_back(i); });
  delegate.performCoreProcessOperationAndWait([&order] { order.push_back(100); });
  ASSERT_EQ(order.size(), 101u);
  for (int i = 0; i <= 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(CoreProcessOperationQueueDeathTest, WaitingFromTheQueueItselfAbortsInsteadOfDeadlocking) {
  EXPECT_DEATH(
      {
        AppDelegate delegate;
        delegate.performCoreProcessOperationAndWait(
            [&delegate] { delegate.performCoreProcessOperationAndWait([] {}); });
      },
      "synchronous submission from the queue itself");
}

}  // namespace
}  // namespace talven::app
