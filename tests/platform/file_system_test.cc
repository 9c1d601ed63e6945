#include "platform/file_system.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/directories.h"
#include "tests/support/test_support.h"

namespace talven::platform {
namespace {

TEST(StandardizedAbsolutePath, RemovesDotsRepeatedAndTrailingSeparators) {
  const struct {
    const char* input;
    const char* expected;
  } cases[] = {
      {"/a/b", "/a/b"},     {"/a/b/", "/a/b"},       {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"//a//b//", "/a/b"}, {"/a/b/..", "/a"},       {"/..", "/"},       {"/", "/"},
      {"/a/b/../../..", "/"}, {"/a/.b/c", "/a/.b/c"}, {"/a/..b", "/a/..b"},
  };
  for (const auto& c : cases) EXPECT_EQ(standardizedAbsolutePath(c.input), c.expected) << c.input;
}

TEST(PathComponents, SplitAndJoin) {
  EXPECT_EQ(parentDirectory("/a/b/c"), "/a/b");
  EXPECT_EQ(parentDirectory("/c"), "/");
  EXPECT_EQ(lastPathComponent("/a/b/c"), "c");
  EXPECT_EQ(appendPathComponent("/a", "b"), "/a/b");
  EXPECT_EQ(appendPathComponent("/a/", "b"), "/a/b");
  for (const auto& [path, trimmed] : {std::pair{"/a/b//", "/a/b"}, {"a/", "a"}, {"/a", "/a"}, {"//", "/"}, {"", ""}}) {
    EXPECT_EQ(withoutTrailingSeparators(path), trimmed) << path;
  }
}

// The channel socket lives in the per-user temporary directory, and the
// instance lock and activation socket in the state directory, so only
// directories private to us may be either.
class UserTemporaryDirectoryTest : public ::testing::Test {
 protected:
  std::string fallback() const { return stateHome + "/talven"; }
  std::optional<std::string> resolve(const std::optional<std::string>& runtime,
                                     const std::optional<std::string>& state,
                                     const std::optional<std::string>& home = std::nullopt) {
    testing::EnvironmentScope scope({{"XDG_RUNTIME_DIR", runtime}, {"XDG_STATE_HOME", state}, {"HOME", home}});
    return userTemporaryDirectory();
  }

  testing::TemporaryDirectory base;
  std::string runtime = base.file("runtime");
  std::string stateHome = base.file("state");
};

TEST_F(UserTemporaryDirectoryTest, RuntimeDirectoryIsUsedOnlyWhenPrivateToUs) {
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    std::optional<std::string> value;  // of XDG_RUNTIME_DIR; none: unset
    bool used;
  } cases[] = {
      {"private", [](const std::string& path) { ::mkdir(path.c_str(), 0700); }, runtime, true},
      {"group bits", [](const std::string& path) { ::mkdir(path.c_str(), 0700), ::chmod(path.c_str(), 0750); },
       runtime, false},
      {"other bits", [](const std::string& path) { ::mkdir(path.c_str(), 0700), ::chmod(path.c_str(), 0701); },
       runtime, false},
      {"a link to a private directory",
       [&](const std::string& path) { ::mkdir(base.file("real").c_str(), 0700), ::symlink(base.file("real").c_str(), path.c_str()); },
       runtime, false},
      {"a file", [](const std::string& path) { testing::writeFile(path, "", 0700); }, runtime, false},
      {"relative", [](const std::string&) {}, std::string("runtime"), false},
      {"unset", [](const std::string&) {}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(runtime);
    std::filesystem::remove_all(base.file("real"));
    c.make(runtime);
    EXPECT_EQ(resolve(c.value, stateHome), c.used ? runtime : fallback()) << c.what;
  }
}

// The fallback is the state directory, which no other user can make before
// us: it lies in our own home, not under a name in a shared /tmp. One of
// ours with looser bits (a backup restored at 0755) is made private; one
// that others may write is never used.
TEST_F(UserTemporaryDirectoryTest, FallbackIsOurOwnPrivateStateDirectory) {
  const auto directoryOfMode = [&](mode_t mode) {
    return [this, mode](const std::string& path) {
      ::mkdir(stateHome.c_str(), 0755), ::mkdir(path.c_str(), 0700), ::chmod(path.c_str(), mode);
    };
  };
  const struct {
    const char* what;
    std::function<void(const std::string&)> make;
    bool used;
  } cases[] = {
      {"missing, parents too", [](const std::string&) {}, true},
      {"private", directoryOfMode(0700), true},
      {"readable by everyone, as a restored backup is", directoryOfMode(0755), true},
      {"group bits and the setgid bit", directoryOfMode(02750), true},
      {"read-only for its owner", directoryOfMode(0500), true},
      {"writable by the group", directoryOfMode(0770), false},
      {"writable by others", directoryOfMode(0703), false},
      {"open to everyone", directoryOfMode(0777), false},
      {"a link to a private directory",
       [&](const std::string& path) {
         ::mkdir(stateHome.c_str(), 0755), ::mkdir(base.file("real").c_str(), 0700),
             ::symlink(base.file("real").c_str(), path.c_str());
       },
       false},
      {"a file", [&](const std::string& path) { ::mkdir(stateHome.c_str(), 0755), testing::writeFile(path, "", 0700); },
       false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(stateHome);
    std::filesystem::remove_all(base.file("real"));
    c.make(fallback());
    const auto before = statusOfPathNoFollow(fallback());
    const auto resolved = resolve(std::nullopt, stateHome);
    EXPECT_EQ(resolved, c.used ? std::optional<std::string>(fallback()) : std::nullopt) << c.what;
    const auto status = statusOfPathNoFollow(fallback());
    ASSERT_TRUE(status) << c.what;
    if (!c.used) {
      EXPECT_EQ(status->mode, before->mode) << c.what << ": a directory not used is not changed";
      continue;
    }
    ASSERT_TRUE(status->isDirectory()) << c.what;
    EXPECT_FALSE(status->hasGroupOrOtherPermissions()) << c.what;
    EXPECT_EQ(status->permissionBits() & 0700, before ? before->permissionBits() & 0700 : 0700u)
        << c.what << ": the owner's bits stay";
  }
}

// A state directory that cannot be made says why, in the system's words,
// whether its own mkdir failed or that of a parent it needed first.
TEST_F(UserTemporaryDirectoryTest, AStateDirectoryThatCannotBeMadeGivesTheSystemsReason) {
  testing::writeFile(base.file("plain-file"), "");
  ASSERT_EQ(::symlink(base.file("nowhere/deeper").c_str(), base.file("dangling").c_str()), 0);
  const struct {
    std::string stateHome;
    std::string reason;
  } cases[] = {
      {base.file("plain-file"), "Not a directory"},
      // Its parent "dangling/state" is missing; making it fails through the link.
      {base.file("dangling/state"), "No such file or directory"},
  };
  for (const auto& c : cases) {
    testing::EnvironmentScope state({{"XDG_STATE_HOME", c.stateHome}});
    const auto directory = userStateDirectory();
    EXPECT_FALSE(directory) << c.stateHome;
    EXPECT_EQ(directory.error().description, c.stateHome + "/talven could not be created: " + c.reason);
  }
}

TEST_F(UserTemporaryDirectoryTest, AnotherUsersDirectoryIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a directory to another user";
  ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
  ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
  EXPECT_EQ(resolve(runtime, stateHome), fallback()) << "runtime directory of another user";
  // The first answer made our own fallback; hand it to the other user.
  ASSERT_EQ(::chown(fallback().c_str(), 65534, 65534), 0);
  EXPECT_EQ(resolve(runtime, stateHome), std::nullopt) << "fallback of another user";
  testing::EnvironmentScope state({{"XDG_STATE_HOME", stateHome}});
  EXPECT_EQ(userStateDirectory().error().description,
            fallback() + " is not a directory of this user closed to everyone else");
}

// A refused unlink reports its own errno and puts the entry back: a
// directory put under the private name just before the unlink refuses it.
TEST(RemoveEntryIfExpected, RefusedUnlinkCarriesItsErrnoAndPutsTheEntryBack) {
  testing::TemporaryDirectory directory;
  testing::writeFile(directory.file("entry"), "x");
  const auto opened = openDirectoryNoFollow(directory.path());
  ASSERT_TRUE(opened) << errorDescription(opened.error());
  ExactRemovalOptions options;
  options.beforeUnlinking = [&](const std::string& asideName) {
    std::filesystem::remove(directory.file(asideName));
    std::filesystem::create_directory(directory.file(asideName));
  };
  const auto removal = removeEntryIfExpected(
      opened->get(), "entry", [](int, const std::string&) { return true; }, options);
  EXPECT_EQ(removal.outcome, ExactRemovalOutcome::notRemoved);
  EXPECT_EQ(removal.error, EISDIR) << errorDescription(removal.error);
  EXPECT_TRUE(removal.putBack);
  EXPECT_TRUE(std::filesystem::is_directory(directory.file("entry")));
}

}  // namespace
}  // namespace talven::platform
