// The process probes against real processes and /proc's text: the stat
// line's parse and canonical paths.
#include "platform/process_probe.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace talven::platform {
namespace {

using testing::TemporaryDirectory;

// The stat line's fields are counted from the command name's last ")", so a
// name with spaces, parentheses or digits cannot shift them.
TEST(ParseProcessStat, ReadsPidStateAndStartTimeWhateverTheCommandNameAndWhetherTheProcessEnded) {
  const std::string tail = " 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 4242 19 20\n";
  const struct {
    std::string text;
    std::optional<std::pair<std::int32_t, char>> expected;  // pid and state; the start is 4242
    bool ended = false;
  } cases[] = {
      {"812 (VeyraCore) S" + tail, std::pair{812, 'S'}},
      {"812 (a) b) 9 (c) Z" + tail, std::pair{812, 'Z'}, true},
      {"812 (two words) R" + tail, std::pair{812, 'R'}},
      {"812 () S" + tail, std::pair{812, 'S'}},
      {"812 (VeyraCore) X" + tail, std::pair{812, 'X'}, true},  // being reaped
      {"812 (VeyraCore) x" + tail, std::pair{812, 'x'}, true},
      {"812 (VeyraCore) D" + tail, std::pair{812, 'D'}},
      {"812 (VeyraCore) T" + tail, std::pair{812, 'T'}},
      {"812 (VeyraCore) S 1 2 3\n", std::nullopt},            // cut before the start time
      {"812 (VeyraCore) SS" + tail, std::nullopt},            // a state is one character
      {"812 (VeyraCore)  S" + tail, std::nullopt},            // fields are one space apart
      {"x812 (VeyraCore) S" + tail, std::nullopt},
      {"812 VeyraCore S" + tail, std::nullopt},               // no name at all
      {"812 (VeyraCore) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 -1 19\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto stat = parseProcessStat(c.text);
    ASSERT_EQ(stat.has_value(), c.expected.has_value());
    if (!stat) continue;
    EXPECT_EQ(stat->pid, c.expected->first);
    EXPECT_EQ(stat->state, c.expected->second);
    EXPECT_EQ(stat->startTicks, 4242u);
    EXPECT_EQ(stat->hasEnded(), c.ended);
  }
}

TEST(CanonicalExistingPath, ResolvesExistingPathsAndRefusesTheRest) {
  TemporaryDirectory scratch;
  testing::writeFile(scratch.file("file"), "x");
  std::filesystem::create_symlink(scratch.file("file"), scratch.file("link"));
  std::filesystem::create_symlink(scratch.file("missing"), scratch.file("dangling"));
  const auto canonical = canonicalExistingPath(scratch.file("file"));
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonicalExistingPath(scratch.path() + "/./link"), canonical);
  EXPECT_EQ(canonicalExistingPath(scratch.path() + "/../" + std::filesystem::path(scratch.path()).filename().string() + "/file"), canonical);
  EXPECT_FALSE(canonicalExistingPath(""));
  EXPECT_FALSE(canonicalExistingPath(scratch.file("missing")));
  EXPECT_FALSE(canonicalExistingPath(scratch.file("dangling")));
  EXPECT_FALSE(canonicalExistingPath(scratch.file("file") + "/below"));
  // A NUL byte would cut the path short at a file that does exist.
  EXPECT_FALSE(canonicalExistingPath(scratch.file("file") + std::string("\0/elsewhere", 11)));

  // Paths longer than a 1024-byte buffer resolve as well.
  std::string deep = scratch.path();
  while (deep.size() < 2000) {
    deep += "/" + std::string(100, 'd');
    std::filesystem::create_directory(deep);
  }
  testing::writeFile(deep + "/file", "x");
  EXPECT_EQ(canonicalExistingPath(deep + "/file"), deep + "/file");
}

}  // namespace
}  // namespace talven::platform
