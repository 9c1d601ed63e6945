#include "platform/file_system.h"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace talven::platform
