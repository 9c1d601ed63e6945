// The channel socket's entry across a real host's life: made at start,
// removed at exit, and only when it is still the one the host bound.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "platform/unique_fd.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/test_support.h"

namespace talven::app {
namespace {

std::optional<struct stat> entryStatus(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
  return status;
}

// A socket of this user bound at `path` whose descriptor is already closed.
void bindStaleSocket(const std::string& path) {
  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

TEST(ChannelSocketEntryTest, AQuitRemovesTheSocketTheHostBound) {
  testing::HostSandbox sandbox;
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  ASSERT_TRUE(entryStatus(sandbox.socketPath()));
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_FALSE(entryStatus(sandbox.socketPath())) << "a stale socket was left behind";
  // The next host starts on a clean place and is served.
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  EXPECT_TRUE(sandbox.call("endProxyLifecycleTransaction"));
}

// Whatever stands at the name by the time the host quits, if it is not the
// socket the host bound, stays: another primary's socket, a file.
TEST(ChannelSocketEntryTest, AQuitLeavesAForeignEntryPutInThePlaceOfOurs) {
  const struct {
    const char* what;
    void (*make)(const std::string& path);
  } cases[] = {
      {"a socket bound by someone else", [](const std::string& path) { bindStaleSocket(path); }},
      {"a regular file", [](const std::string& path) { testing::writeFile(path, "not ours"); }},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    testing::HostSandbox sandbox;
    ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
    const std::string foreign = sandbox.runtimeDirectory() + "/foreign";
    testCase.make(foreign);
    ASSERT_EQ(::rename(foreign.c_str(), sandbox.socketPath().c_str()), 0);
    const auto before = entryStatus(sandbox.socketPath());
    ASSERT_TRUE(before);
    EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
    const auto after = entryStatus(sandbox.socketPath());
    ASSERT_TRUE(after) << "the foreign entry was removed";
    EXPECT_EQ(after->st_ino, before->st_ino);
    EXPECT_EQ(after->st_mode, before->st_mode);
  }
}

}  // namespace
}  // namespace talven::app
