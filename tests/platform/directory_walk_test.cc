#include "platform/directory_walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>

#include "tests/support/test_support.h"

namespace talven::platform {
namespace {

using talven::testing::TemporaryDirectory;
using talven::testing::writeFile;

// Relative path of every reported entry, with its kind, in walk order.
std::vector<std::pair<std::string, DirectoryEntryKind>> walk(
    const std::string& root, DirectoryWalkOptions options = {},
    const std::function<DirectoryWalkStep(const std::string&)>& decide = nullptr) {
  std::vector<std::pair<std::string, DirectoryEntryKind>> seen;
  const bool walked = walkDirectoryTree(root, options, [&](const DirectoryWalkEntry& entry) {
    std::string path = std::string(entry.directoryPath) + "/" + std::string(entry.name);
    path = path.substr(root.size() + 1);
    seen.emplace_back(path, entry.kind);
    return decide ? decide(path) : DirectoryWalkStep::proceed;
  });
  EXPECT_TRUE(walked);
  return seen;
}

class DirectoryWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* directory : {"a", "a/b", "a/b/c", ".hidden", ".hidden/inner", "d"}) {
      ::mkdir(tree.file(directory).c_str(), 0700);
    }
    for (const char* file : {"a/one", "a/b/two", "a/b/c/three", ".hidden/inner/four", "a/.dotfile", "d/five"}) {
      writeFile(tree.file(file), "x");
    }
    ::mkfifo(tree.file("d/fifo").c_str(), 0600);
    ::symlink(tree.file("a").c_str(), tree.file("d/link-to-a").c_str());
  }

  TemporaryDirectory tree;
};

TEST_F(DirectoryWalk, ReportsEveryVisibleEntryOnceWithItsKindNeverEnteringHiddenOrLinkedDirectories) {
  const auto seen = walk(tree.path());
  const std::map<std::string, DirectoryEntryKind> expected{
      {"a", DirectoryEntryKind::directory},         {"a/one", DirectoryEntryKind::regularFile},
      {"a/b", DirectoryEntryKind::directory},       {"a/b/two", DirectoryEntryKind::regularFile},
      {"a/b/c", DirectoryEntryKind::directory},     {"a/b/c/three", DirectoryEntryKind::regularFile},
      {"d", DirectoryEntryKind::directory},         {"d/five", DirectoryEntryKind::regularFile},
      {"d/fifo", DirectoryEntryKind::other},        {"d/link-to-a", DirectoryEntryKind::symbolicLink},
  };
  const std::map<std::string, DirectoryEntryKind> found(seen.begin(), seen.end());
  EXPECT_EQ(found, expected);
  EXPECT_EQ(seen.size(), expected.size()) << "each entry exactly once";
  // A directory comes before everything it holds.
  std::map<std::string, std::size_t> position;
  for (std::size_t index = 0; index < seen.size(); ++index) position[seen[index].first] = index;
  for (const auto& [path, index] : position) {
    const auto slash = path.rfind('/');
    if (slash != std::string::npos) {
      EXPECT_LT(position.at(path.substr(0, slash)), index) << path;
    }
  }
}

TEST_F(DirectoryWalk, HiddenEntriesAreReportedAndEnteredWhenAskedFor) {
  const auto seen = walk(tree.path(), DirectoryWalkOptions{.skipsHiddenEntries = false});
  std::map<std::string, DirectoryEntryKind> found(seen.begin(), seen.end());
  EXPECT_TRUE(found.contains(".hidden/inner/four"));
  EXPECT_TRUE(found.contains("a/.dotfile"));
  EXPECT_FALSE(found.contains("."));
  EXPECT_FALSE(found.contains(".."));
}

TEST_F(DirectoryWalk, SkipDescendantsAndStopAreObeyed) {
  const auto skipped = walk(tree.path(), {}, [](const std::string& path) {
    return path == "a/b" ? DirectoryWalkStep::skipDescendants : DirectoryWalkStep::proceed;
  });
  std::map<std::string, DirectoryEntryKind> found(skipped.begin(), skipped.end());
  EXPECT_TRUE(found.contains("a/b"));
  EXPECT_FALSE(found.contains("a/b/two"));
  EXPECT_FALSE(found.contains("a/b/c"));
  EXPECT_TRUE(found.contains("d/five"));

  const auto stopped = walk(tree.path(), {}, [](const std::string&) { return DirectoryWalkStep::stop; });
  EXPECT_EQ(stopped.size(), 1u);
}

TEST_F(DirectoryWalk, ARootThatIsALinkIsFollowedButOneThatIsNoDirectoryFails) {
  TemporaryDirectory other;
  ASSERT_EQ(::symlink(tree.path().c_str(), other.file("root").c_str()), 0);
  EXPECT_EQ(walk(other.file("root")).size(), walk(tree.path()).size());
  EXPECT_FALSE(walkDirectoryTree(tree.file("a/one"), {}, [](const auto&) { return DirectoryWalkStep::proceed; }));
  EXPECT_FALSE(walkDirectoryTree(tree.file("missing"), {}, [](const auto&) { return DirectoryWalkStep::proceed; }));
}

TEST_F(DirectoryWalk, AnEmptyRootReportsNothingAndNoDescriptorIsLeftOpen) {
  TemporaryDirectory empty;
  const int before = talven::testing::openDescriptorCount();
  EXPECT_TRUE(walk(empty.path()).empty());
  walk(tree.path(), {}, [](const std::string& path) {
    return path == "a/b/c/three" ? DirectoryWalkStep::stop : DirectoryWalkStep::proceed;
  });
  EXPECT_EQ(talven::testing::openDescriptorCount(), before);
}

}  // namespace
}  // namespace talven::platform
