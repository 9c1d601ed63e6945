#include "platform/notification_center.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/machine_identity.h"
#include "platform/main_queue.h"
#include "platform/unix_socket.h"
#include "tests/support/test_support.h"

namespace talven::platform {
namespace {

using namespace std::chrono_literals;

class NotificationCenterTest : public ::testing::Test {
 protected:
  // The activation socket lives in the state directory.
  testing::TemporaryDirectory state;
  testing::EnvironmentScope stateHome{{{"XDG_STATE_HOME", state.path()}}};
  void SetUp() override { ::mkdir(state.file("talven").c_str(), 0700); }
  // The socket of a notification is named after it and this machine.
  std::string file(const std::string& name) const {
    return state.file("talven/" + name + "." + localMachineTag().value_or("?"));
  }
  DistributedNotificationCenter& center = DistributedNotificationCenter::defaultCenter();
  int observer = 0;
};

TEST_F(NotificationCenterTest, PostIsDeliveredOnTheMainLoopAndRemovalUnlinksTheName) {
  int received = 0;
  center.addObserver(&observer, "org.example.activate.1", [&](const std::string&) { ++received; });
  ASSERT_TRUE(center.isObserving(&observer));
  const std::string name = file("org.example.activate.1");
  const auto entry = statusOfPathNoFollow(name);
  ASSERT_TRUE(entry && entry->isSocket());
  EXPECT_EQ(entry->permissionBits() & 077, 0u);
  center.postNotification("org.example.activate.1");
  EXPECT_TRUE(runMainLoopUntil([&] { return received == 1; }, 5s));
  center.postNotification("org.example.activate.other");  // nobody listens: ignored
  center.removeObserver(&observer);
  EXPECT_FALSE(pathEntryExists(name));
  center.removeObserver(&observer);  // harmless when not observing
}

// The bytes a post carries reach the observer as they were sent; a receipt
// too large to hold whole carries none, never its first part.
TEST_F(NotificationCenterTest, UserInfoArrivesWholeOrNotAtAll) {
  std::vector<std::string> received;
  center.addObserver(&observer, "org.example.activate.3", [&](const std::string& userInfo) { received.push_back(userInfo); });
  struct Case {
    std::string sent;
    std::string delivered;
  };
  const std::string largest(kMaximumNotificationUserInfo, 'x');
  for (const Case& row : {Case{"", ""}, Case{"token_TIME1", "token_TIME1"}, Case{largest, largest},
                          Case{largest + "y", ""}, Case{std::string(64 * 1024, 'z'), ""}}) {
    received.clear();
    center.postNotification("org.example.activate.3", row.sent);
    ASSERT_TRUE(runMainLoopUntil([&] { return !received.empty(); }, 5s)) << row.sent.size();
    EXPECT_EQ(received.front(), row.delivered) << row.sent.size();
  }
  center.removeObserver(&observer);
}

// Whatever stands at the socket's name is left alone unless it is a socket
// of ours that nobody serves any more: a file, a FIFO, a directory, a link
// and another user's socket are someone else's, and a socket that answers
// belongs to a living process of ours.
TEST_F(NotificationCenterTest, OnlyAStaleSocketOfOursIsReplaced) {
  const std::string name = file("org.example.activate.2");
  const auto same = [](const FileStatus& a, const FileStatus& b) { return a.device == b.device && a.inode == b.inode; };
  std::optional<BoundUnixSocket> living;
  const struct {
    const char* what;
    std::function<void()> make;
    int error;  // 0: observed
  } cases[] = {
      {"a file", [&] { testing::writeFile(name, "not a socket"); }, EEXIST},
      {"a FIFO", [&] { ::mkfifo(name.c_str(), 0600); }, EEXIST},
      {"a directory", [&] { ::mkdir(name.c_str(), 0700); }, EEXIST},
      {"a link to a file of ours",
       [&] {
         testing::writeFile(state.file("elsewhere"), "");
         ::symlink(state.file("elsewhere").c_str(), name.c_str());
       },
       EEXIST},
      {"a socket of ours that a living process serves",
       [&] { living.emplace(std::move(*BoundUnixSocket::bind(name, UnixSocketKind::datagram, 0600))); }, EADDRINUSE},
      {"a stream socket of ours that is served",
       [&] {
         living.emplace(std::move(*BoundUnixSocket::bind(name, UnixSocketKind::stream, 0600)));
         ASSERT_EQ(::listen(living->descriptor(), 1), 0);
       },
       EEXIST},
      // Bound, then its process gone: the descriptor closes, the name stays.
      {"a stale socket of ours",
       [&] {
         const UniqueFd gone(::socket(AF_UNIX, SOCK_DGRAM, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", name.c_str());
         ASSERT_EQ(::bind(gone.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
       },
       0},
      {"nothing", [] {}, 0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(name);
    c.make();
    const auto before = statusOfPathNoFollow(name);
    const auto observed = center.addObserver(&observer, "org.example.activate.2", [](const std::string&) {});
    EXPECT_EQ(observed ? 0 : observed.error(), c.error) << c.what;
    EXPECT_EQ(center.isObserving(&observer), c.error == 0) << c.what;
    const auto after = statusOfPathNoFollow(name);
    ASSERT_TRUE(after) << c.what;
    if (c.error != 0) {
      EXPECT_TRUE(before && same(*before, *after)) << c.what << " is left where it was";
    } else {
      EXPECT_EQ(inspectUnixSocketEntry(name, UnixSocketKind::datagram), UnixSocketEntry::answering)
          << c.what << " is replaced by the observer's socket";
    }
    EXPECT_EQ(center.isObservedByAnotherProcess("org.example.activate.2"), c.error == EADDRINUSE) << c.what;
    center.removeObserver(&observer);
    living.reset();
  }
}

// A socket of another user at the name is theirs, even in our directory.
TEST_F(NotificationCenterTest, AnotherUsersSocketIsNeverReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket of another user";
  const std::string name = file("org.example.activate.4");
  const auto theirs = BoundUnixSocket::bind(name, UnixSocketKind::datagram, 0600);
  ASSERT_TRUE(theirs);
  ASSERT_EQ(::lchown(name.c_str(), 65534, 65534), 0);
  // BoundUnixSocket unlinks only its own: the name stays, now the other user's.
  EXPECT_EQ(center.addObserver(&observer, "org.example.activate.4", [](const std::string&) {}).error(), EEXIST);
  const auto after = statusOfPathNoFollow(name);
  ASSERT_TRUE(after && after->isSocket());
  EXPECT_EQ(after->ownerId, 65534u);
}

// A second start reaches an observer where an earlier build listened too:
// the bare name in the runtime directory or in the state directory.
TEST_F(NotificationCenterTest, PostReachesObserversOfEarlierBuilds) {
  testing::TemporaryDirectory runtime;
  testing::EnvironmentScope scope({{"XDG_RUNTIME_DIR", runtime.path()}});
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  for (const std::string& place : {runtime.file("org.example.activate.5"), state.file("talven/org.example.activate.5")}) {
    auto earlier = BoundUnixSocket::bind(place, UnixSocketKind::datagram, 0600);
    ASSERT_TRUE(earlier) << place;
    EXPECT_TRUE(center.isObservedByAnotherProcess("org.example.activate.5")) << place;
    center.postNotification("org.example.activate.5", "token");
    char received[16] = {};
    EXPECT_EQ(::recv(earlier->descriptor(), received, sizeof received, MSG_DONTWAIT), 5) << place;
    EXPECT_STREQ(received, "token");
  }
  EXPECT_FALSE(center.isObservedByAnotherProcess("org.example.activate.5")) << "their names went with them";
}

// A served stream socket counts as a living process of ours only when its
// server is of our user: the entry's owner alone could have been changed.
TEST(UnixSocketEntryTest, AStreamSocketServedByAnotherUserIsNotOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve a socket as another user";
  testing::TemporaryDirectory directory;
  ASSERT_EQ(::chmod(directory.path().c_str(), 0777), 0);
  const std::string path = directory.file("served");
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t parent = ::getpid();
  const pid_t server = ::fork();
  if (server == 0) {
    testing::endWithParent(parent);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(socket, 4) != 0) {
      ::_exit(1);
    }
    ::close(ready[0]);
    if (::write(ready[1], "r", 1) != 1) ::_exit(1);
    ::pause();  // serves until the test kills it
    ::_exit(0);
  }
  ::close(ready[1]);
  char signal;
  ASSERT_EQ(::read(ready[0], &signal, 1), 1);
  ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0);
  EXPECT_EQ(inspectUnixSocketEntry(path, UnixSocketKind::stream), UnixSocketEntry::occupied);
  ::kill(server, SIGKILL);
  ::waitpid(server, nullptr, 0);
  ::close(ready[0]);
  EXPECT_EQ(inspectUnixSocketEntry(path, UnixSocketKind::stream), UnixSocketEntry::stale) << "its server is gone";
}

// A state directory deep enough that its sockets' paths exceed what an
// address holds (a long home, a private checkout): each socket is still
// bound, reached, found answering and removed at its own path, and a
// post is still delivered.
TEST(LongSocketPathTest, ASocketPathLongerThanAnAddressWorksThroughItsDirectory) {
  testing::TemporaryDirectory base;
  std::string deep = base.path();
  while (deep.size() < sizeof(sockaddr_un{}.sun_path)) {
    deep += "/a-directory-name-that-makes-the-path-longer";
    ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  }
  for (const auto kind : {UnixSocketKind::stream, UnixSocketKind::datagram}) {
    SCOPED_TRACE(kind == UnixSocketKind::stream ? "stream" : "datagram");
    const std::string path = deep + "/the-socket";
    ASSERT_TRUE(fitsUnixSocketAddress(path));
    auto bound = BoundUnixSocket::bind(path, kind, 0600);
    ASSERT_TRUE(bound) << std::strerror(bound.error());
    const auto entry = statusOfPathNoFollow(path);
    ASSERT_TRUE(entry && entry->isSocket()) << "bound where the path says";
    EXPECT_EQ(entry->permissionBits(), 0600u);
    if (kind == UnixSocketKind::stream) {
      ASSERT_EQ(::listen(bound->descriptor(), 4), 0);
      EXPECT_TRUE(connectUnixSocket(path, kind));
    } else {
      ASSERT_TRUE(sendUnixDatagram(path, "x", 1));
      char received = 0;
      EXPECT_EQ(::recv(bound->descriptor(), &received, 1, MSG_DONTWAIT), 1);
    }
    EXPECT_EQ(inspectUnixSocketEntry(path, kind), UnixSocketEntry::answering);
    bound->unlinkEntry();
    EXPECT_FALSE(pathEntryExists(path));
  }
  testing::EnvironmentScope stateHome{{{"XDG_STATE_HOME", deep}}};
  ASSERT_EQ(::mkdir((deep + "/talven").c_str(), 0700), 0);
  DistributedNotificationCenter& center = DistributedNotificationCenter::defaultCenter();
  int observer = 0;
  int received = 0;
  center.addObserver(&observer, "org.example.activate.1", [&](const std::string&) { ++received; });
  ASSERT_TRUE(center.isObserving(&observer)) << "bound in a deep state directory";
  center.postNotification("org.example.activate.1");
  EXPECT_TRUE(runMainLoopUntil([&] { return received == 1; }, 5s));
  center.removeObserver(&observer);
}

}  // namespace
}  // namespace talven::platform
