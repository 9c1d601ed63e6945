// The view controller's plug-in registry.
#include "platform/flutter/view_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talven::platform::flutter {
namespace {

TEST(ViewControllerTest, OneRegistrarPerKeyInTheOrderFirstAskedFor) {
  FlutterViewController controller;
  PluginRegistrar& first = controller.registrarForPlugin("First");
  PluginRegistrar& second = controller.registrarForPlugin("Second");
  EXPECT_EQ(&controller.registrarForPlugin("First"), &first);
  EXPECT_NE(&first, &second);
  EXPECT_EQ(first.key(), "First");
  EXPECT_EQ(&first.messenger(), &controller.binaryMessenger());
  EXPECT_EQ(controller.registeredPluginKeys(), (std::vector<std::string>{"First", "Second"}));
}

}  // namespace
}  // namespace talven::platform::flutter
