// Where the channel's socket is: the host, a second start and talvenctl all
// find it at the same name in the per-user temporary directory.
#include "channel/core_process_socket.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/directories.h"
#include "tests/support/test_support.h"

namespace talven::channel {
namespace {

TEST(CoreProcessSocketPath, IsTheProductsNameInTheUserTemporaryDirectoryAndNoneWithoutOne) {
  testing::TemporaryDirectory runtime;
  {
    testing::EnvironmentScope environment({{"XDG_RUNTIME_DIR", runtime.path()}});
    const auto directory = platform::userTemporaryDirectory();
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->rfind(runtime.path(), 0), 0u) << *directory;
    EXPECT_EQ(coreProcessSocketPath(), *directory + "/.talven-core-process.sock");
  }
  // Neither rule yields a directory: no runtime directory, and a state
  // directory that cannot be created.
  const std::string notADirectory = runtime.file("plain-file");
  testing::writeFile(notADirectory, "");
  testing::EnvironmentScope environment({{"XDG_RUNTIME_DIR", std::nullopt}, {"XDG_STATE_HOME", notADirectory}});
  EXPECT_EQ(coreProcessSocketPath(), std::nullopt);
}

}  // namespace
}  // namespace talven::channel
