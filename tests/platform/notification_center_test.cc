#include "platform/notification_center.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/main_queue.h"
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
  std::string file(const std::string& name) const { return state.file("talven/" + name); }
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

TEST_F(NotificationCenterTest, OnlyAStaleSocketOfOursIsReplaced) {
  const std::string name = file("org.example.activate.2");
  testing::writeFile(name, "not a socket");
  center.addObserver(&observer, "org.example.activate.2", [](const std::string&) {});
  EXPECT_FALSE(center.isObserving(&observer));
  EXPECT_EQ(testing::readFile(name), "not a socket");

  // A socket left by a primary that crashed is ours to replace.
  ::unlink(name.c_str());
  int stale = 1;
  center.addObserver(&stale, "org.example.activate.2", [](const std::string&) {});
  center.removeObserver(&stale);
  ASSERT_FALSE(pathEntryExists(name));
  center.addObserver(&stale, "org.example.activate.2", [](const std::string&) {});
  center.addObserver(&observer, "org.example.activate.2", [](const std::string&) {});
  EXPECT_TRUE(center.isObserving(&observer));
  center.removeObserver(&stale);  // the name is no longer its socket: left alone
  EXPECT_TRUE(pathEntryExists(name));
  center.removeObserver(&observer);
  EXPECT_FALSE(pathEntryExists(name));
}

}  // namespace
}  // namespace talven::platform
