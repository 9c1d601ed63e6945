#include "platform/startup_token.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/application.h"

namespace talven::platform {
namespace {

// What another process sends is used as a token only when it is one that a
// desktop could have handed out and that cannot be read as anything else.
TEST(StartupToken, OnlyBoundedPrintableAsciiIsAToken) {
  struct Case {
    std::string token;
    bool acceptable;
  };
  for (const Case& row : {
           Case{"gnome-shell-1234-host-talven-0_TIME5678", true},
           Case{"wayland-token-3f2a", true},
           Case{"a b ~", true},
           Case{std::string(kMaximumStartupTokenLength, 'x'), true},
           Case{"", false},
           Case{std::string(kMaximumStartupTokenLength + 1, 'x'), false},
           Case{"a\nremove: ID=b", false},
           Case{std::string("a\0b", 3), false},
           Case{"tab\there", false},
           Case{"del\x7f", false},
           Case{"\xc3\xa9t\xc3\xa9", false},
       }) {
    EXPECT_EQ(isAcceptableStartupToken(row.token), row.acceptable) << row.token;
  }
}

// The launch's token is taken from the environment, so that the core and the
// settings tool never inherit it, and only when acceptable.
TEST(StartupToken, LaunchTokenIsTakenOutOfTheEnvironment) {
  struct Case {
    const char* desktopStartupId;
    const char* activationToken;
    std::optional<std::string> taken;
  };
  for (const Case& row : {Case{"x11_TIME1", "wayland", "x11_TIME1"}, Case{nullptr, "wayland", "wayland"},
                          Case{"", "wayland", "wayland"}, Case{"bad\n", nullptr, std::nullopt},
                          Case{nullptr, nullptr, std::nullopt}}) {
    for (const auto& [name, value] : {std::pair{"DESKTOP_STARTUP_ID", row.desktopStartupId},
                                      std::pair{"XDG_ACTIVATION_TOKEN", row.activationToken}}) {
      if (value != nullptr) {
        ::setenv(name, value, 1);
      } else {
        ::unsetenv(name);
      }
    }
    EXPECT_EQ(takeLaunchStartupToken(), row.taken);
    EXPECT_EQ(::getenv("DESKTOP_STARTUP_ID"), nullptr);
    EXPECT_EQ(::getenv("XDG_ACTIVATION_TOKEN"), nullptr);
  }
}

// A pending token is presented once; a token handed over that is not
// acceptable replaces the pending one with none.
TEST(StartupToken, APendingTokenIsTakenOnceAndOnlyWhenAcceptable) {
  Application& application = Application::shared();
  application.setLaunchStartupToken("launch_TIME1");
  EXPECT_EQ(application.launchStartupToken(), "launch_TIME1");
  EXPECT_EQ(application.takePendingStartupToken(), "launch_TIME1");
  EXPECT_EQ(application.takePendingStartupToken(), std::nullopt);
  application.setPendingStartupToken("second_TIME2");
  application.setPendingStartupToken("third\x01");
  EXPECT_EQ(application.takePendingStartupToken(), std::nullopt);
  application.setLaunchStartupToken(std::string(kMaximumStartupTokenLength + 1, 'x'));
  EXPECT_EQ(application.launchStartupToken(), std::nullopt);
  EXPECT_EQ(application.takePendingStartupToken(), std::nullopt);
  application.setLaunchStartupToken(std::nullopt);
}

}  // namespace
}  // namespace talven::platform
