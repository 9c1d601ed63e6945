// How many descriptors are left, against the process's real table.
#include "platform/descriptor_limit.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/syscall_failure.h"
#include "tests/support/test_support.h"

namespace talven::platform {
namespace {

using talven::testing::DescriptorsTaken;

rlim_t softLimit() {
  rlimit limit{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  return limit.rlim_cur;
}

// The answer is the count of free numbers, whether they lie at the top of
// the table or between open descriptors below it.
TEST(DescriptorLimit, EnoughIsToldWhereverTheFreeNumbersAre) {
  if (const char* reason = DescriptorsTaken::unavailableReason()) GTEST_SKIP() << reason;
  const struct {
    const char* name;
    std::size_t left;
    bool topNumberTaken;  // one of the free numbers taken instead of the highest the limit allows
    std::size_t asked;
    bool enough;
  } cases[] = {
      {"free at the top, as many as asked", 40, false, 40, true},
      {"free at the top, one fewer than asked", 40, false, 41, false},
      {"free below a taken top number, more than asked", 46, true, 40, true},
      {"free below a taken top number, one fewer than asked", 46, true, 46, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DescriptorsTaken taken(c.left);
    ASSERT_TRUE(taken.ready());
    int top = -1;
    if (c.topNumberTaken) {
      // A pipe whose writer has gone, which poll reports as hung up even
      // when asked for nothing.
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      ::close(ends[1]);
      top = ::fcntl(ends[0], F_DUPFD_CLOEXEC, static_cast<int>(softLimit() - 1));
      ::close(ends[0]);
      ASSERT_EQ(top, static_cast<int>(softLimit() - 1));
    }
    const auto enough = hasUnusedDescriptors(c.asked);
    if (top >= 0) ::close(top);
    ASSERT_TRUE(enough) << errorDescription(enough.error());
    EXPECT_EQ(*enough, c.enough);
  }
}

// Arguments: none.
const talven::testing::ChildTestBody kAskWithoutAListing(
    "DescriptorLimit.askWithoutAListing", [](const std::vector<std::string>&, talven::testing::ChildReport& report) {
      // opendir's own flags: /proc/self/fd cannot be listed from now on.
      talven::testing::failSystemCalls(
          {{SYS_openat, EMFILE,
            talven::testing::SystemCallFailure::ArgumentEquals{2, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECTORY}}});
      const auto counted = unusedDescriptorCount();
      report.add("count", counted ? "counted" : std::to_string(counted.error()));
      const auto enough = hasUnusedDescriptors(40);
      report.add("enough", enough ? (*enough ? "yes" : "no") : std::to_string(enough.error()));
    });

// With the numbers just below the limit free, as they are in a host far
// from its limit, the answer needs no listing of the descriptor table,
// whose cost grows with every descriptor the host holds.
TEST(DescriptorLimit, EnoughNeedsNoListingWhileTheTopNumbersAreFree) {
  if (softLimit() < 1024) GTEST_SKIP() << "a soft limit this low may hold descriptors near its top";
  const auto outcome = kAskWithoutAListing.run({});
  if (!outcome) return;  // run() has failed or skipped the test, and said why
  EXPECT_EQ(outcome->report.value("count"), std::to_string(EMFILE)) << "the listing was refused";
  EXPECT_EQ(outcome->report.value("enough"), "yes");
}

}  // namespace
}  // namespace talven::platform
