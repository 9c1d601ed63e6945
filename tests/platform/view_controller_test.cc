// The view controller's plug-in registry and the engine's channel socket.
#include "platform/flutter/view_controller.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/flutter/channel_client.h"
#include "platform/flutter/method_channel.h"
#include "platform/main_queue.h"
#include "tests/support/test_support.h"

namespace talven::platform::flutter {
namespace {

using namespace std::chrono_literals;

class ViewControllerTest : public ::testing::Test {
 protected:
  // The engine serves in a private runtime directory, never the real one.
  testing::TemporaryDirectory runtime;
  testing::EnvironmentScope runtimeDirectory{{{"XDG_RUNTIME_DIR", runtime.path()}}};
};

TEST_F(ViewControllerTest, OneRegistrarPerKeyInTheOrderFirstAskedFor) {
  FlutterViewController controller;
  PluginRegistrar& first = controller.registrarForPlugin("First");
  PluginRegistrar& second = controller.registrarForPlugin("Second");
  EXPECT_EQ(&controller.registrarForPlugin("First"), &first);
  EXPECT_NE(&first, &second);
  EXPECT_EQ(first.key(), "First");
  EXPECT_EQ(&first.messenger(), &controller.engine().binaryMessenger());
  EXPECT_EQ(controller.registeredPluginKeys(), (std::vector<std::string>{"First", "Second"}));
}

TEST_F(ViewControllerTest, TheEngineServesItsMessengerAtTheSocketOfTheUserTemporaryDirectory) {
  const std::string socketPath = runtime.file(kCoreProcessSocketName);
  {
    FlutterEngine engine;
    ASSERT_TRUE(engine.isServing());
    struct stat status {};
    ASSERT_EQ(::lstat(socketPath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    MethodChannel("talven/core_process", engine.binaryMessenger())
        .setMethodCallHandler([](const MethodCall& call, MethodResult result) { result.success(call.method); });

    std::atomic<bool> done{false};
    std::optional<Bytes> reply;
    std::thread client([&] {
      ChannelClient channelClient;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      if (channelClient.connect(socketPath, deadline)) {
        reply = channelClient.call("talven/core_process", encodeMethodCall(MethodCall{"ping", EncodableValue()}),
                                   deadline);
      }
      done = true;
    });
    EXPECT_TRUE(runMainLoopUntil([&] { return done.load(); }, 20s));
    client.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, encodeSuccessEnvelope("ping"));
  }
  EXPECT_NE(::access(socketPath.c_str(), F_OK), 0) << "the engine's end unlinks its socket";
}

TEST_F(ViewControllerTest, WithoutATemporaryDirectoryTheEngineDoesNotServe) {
  // Neither rule yields a directory: no runtime directory, and a state
  // directory that cannot be created.
  const std::string notADirectory = runtime.file("plain-file");
  testing::writeFile(notADirectory, "");
  testing::EnvironmentScope environment({{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_STATE_HOME", notADirectory}});
  FlutterEngine engine;
  EXPECT_FALSE(engine.isServing());
}

}  // namespace
}  // namespace talven::platform::flutter
