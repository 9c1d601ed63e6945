// Bringing the main window forward, over real window objects.
#include "lifecycle/window_reveal.h"

#include <gtest/gtest.h>

#include "platform/application.h"
#include "platform/window.h"

namespace talven::lifecycle {
namespace {

// A miniaturized main window is brought back and made key; without a main
// window the first window that can become key or main is revealed.
TEST(RevealMainWindow, PrefersTheMainWindowThenAnyWindowThatCanBecomeKeyOrMain) {
  auto& application = platform::Application::shared();
  platform::Window panel({0, 0, 10, 10}, 0);
  panel.setCanBecomeKeyAndMain(false, false);
  platform::Window other({0, 0, 10, 10}, 0);
  platform::Window main({0, 0, 10, 10}, 0);
  const MainWindowTest isMain = [&main](const platform::Window& window) { return &window == &main; };
  main.miniaturize();
  application.addWindow(&panel);
  application.addWindow(&other);
  application.addWindow(&main);
  EXPECT_TRUE(revealMainWindow(application, isMain));
  EXPECT_FALSE(main.isMiniaturized());
  EXPECT_TRUE(main.isKeyWindow());
  EXPECT_FALSE(other.isKeyWindow());
  EXPECT_TRUE(application.isActive());

  application.removeWindow(&main);
  EXPECT_TRUE(revealMainWindow(application, isMain));
  EXPECT_TRUE(other.isKeyWindow());
  EXPECT_FALSE(panel.isKeyWindow());

  // A window that can become main, though not key, qualifies too.
  platform::Window sheetLike({0, 0, 10, 10}, 0);
  sheetLike.setCanBecomeKeyAndMain(false, true);
  application.removeWindow(&other);
  application.addWindow(&sheetLike);
  EXPECT_TRUE(revealMainWindow(application, isMain));
  EXPECT_TRUE(sheetLike.isKeyWindow());
  EXPECT_FALSE(panel.isKeyWindow());

  // With no window to reveal the application is still brought forward.
  application.removeWindow(&sheetLike);
  application.hide();
  EXPECT_FALSE(revealMainWindow(application, isMain));
  EXPECT_FALSE(application.isHidden());
  application.removeWindow(&panel);
  EXPECT_FALSE(revealWindow(nullptr));
}

}  // namespace
}  // namespace talven::lifecycle
