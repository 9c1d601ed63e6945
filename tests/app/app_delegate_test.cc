// The delegate's answers to the framework and to a second start: what it
// forwards must reach the main window, the one thing only the app knows.
#include "app/app_delegate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "app/main_flutter_window.h"
#include "platform/application.h"
#include "platform/main_queue.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/test_support.h"

namespace talven::app {
namespace {

using namespace std::chrono_literals;

TEST(ApplicationReopen, AnswersYesAndRevealsWhateverTheFlag) {
  auto delegate = std::make_shared<AppDelegate>();
  auto& application = platform::Application::shared();
  MainFlutterWindow main({0, 0, 10, 10}, 0);
  application.addWindow(&main);
  for (const bool hasVisibleWindows : {true, false}) {
    main.miniaturize();
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(application, hasVisibleWindows));
    EXPECT_FALSE(main.isMiniaturized());
  }
  application.removeWindow(&main);
}

// Of several windows, the one whose set-up ran the start is revealed, even
// behind another that could come forward.
TEST(ApplicationReopen, RevealsTheMainWindowBeforeAnyOther) {
  auto delegate = std::make_shared<AppDelegate>();
  auto& application = platform::Application::shared();
  platform::Window other({0, 0, 10, 10}, 0);
  MainFlutterWindow main({0, 0, 10, 10}, 0);
  application.addWindow(&other);
  application.addWindow(&main);
  delegate->setMainWindow(&main);
  other.miniaturize();
  main.miniaturize();
  EXPECT_TRUE(delegate->applicationShouldHandleReopen(application, false));
  EXPECT_FALSE(main.isMiniaturized());
  EXPECT_TRUE(other.isMiniaturized());
  application.removeWindow(&main);
  application.removeWindow(&other);
}

// A real second talven-host started by the same user asks this primary to
// come forward, hands nothing over and exits with status 0 within a second.
TEST(Activation, SecondHostActivatesThePrimaryAndQuits) {
  testing::HostSandbox sandbox;
  testing::EnvironmentScope runtime(
      {{"XDG_RUNTIME_DIR", sandbox.runtimeDirectory()}, {"XDG_STATE_HOME", sandbox.stateHome()}, {"HOME", sandbox.home()}});
  auto delegate = std::make_shared<AppDelegate>();
  auto& application = platform::Application::shared();
  application.setDelegate(delegate.get());
  MainFlutterWindow main({0, 0, 10, 10}, 0);
  main.miniaturize();
  application.addWindow(&main);
  ASSERT_TRUE(delegate->acquireInstanceLease());

  auto env = sandbox.environment();
  std::atomic<bool> done = false;
  testing::CommandResult secondary;
  // A secondary that waited like a held quit (30 s) would be killed first.
  std::thread runner([&] {
    secondary = testing::runCommand({testing::builtProgram("talven-host")}, &env, std::chrono::seconds(25));
    done = true;
  });
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return done && !main.isMiniaturized(); }, 60s));
  runner.join();
  EXPECT_EQ(secondary.exitStatus, 0) << secondary.standardError;
  EXPECT_FALSE(main.isMiniaturized());
  EXPECT_TRUE(main.isKeyWindow());
  EXPECT_TRUE(delegate->ownsInstanceLease());
  struct stat info {};
  EXPECT_NE(::lstat(sandbox.socketPath().c_str(), &info), 0) << "the secondary never makes the channel socket";
  application.removeWindow(&main);
  application.setDelegate(nullptr);
}

}  // namespace
}  // namespace talven::app
