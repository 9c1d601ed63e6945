// Seconds from outside (a command line) become the clock's durations without
// undefined conversions, and deadlines never overflow.
#include "platform/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <optional>

namespace talven::platform {
namespace {

using namespace std::chrono_literals;

// With a signed 64-bit nanosecond clock the limit is about 9.223e9 seconds, so 9.2e9 still
// converts exactly while 9.3e9 becomes Duration::max().
TEST(DurationFromSeconds, SaturatesBeyondTheClocksRangeRoundsUpAndRefusesNaN) {
  const struct {
    double seconds;
    // Empty only for NaN, which has no nearest end of the range to be held to; infinity does, and
    // gives Duration::max().
    std::optional<Duration> expected;
  } cases[] = {
      {60, 60s},
      {0.3, 300ms},
      {1e-300, Duration(1)},  // positive stays positive
      {0, Duration::zero()},
      {9.2e9, std::chrono::seconds(9'200'000'000)},
      {9.3e9, Duration::max()},
      {1e10, Duration::max()},
      {1e300, Duration::max()},
      {std::numeric_limits<double>::infinity(), Duration::max()},
      {-1e300, Duration::min()},
      {std::nan(""), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(durationFromSeconds(c.seconds), c.expected) << c.seconds;
}

TEST(DeadlineAfter, IsTheStartForNothingAndTheClocksLastTimeBeyondIt) {
  using TimePoint = std::chrono::steady_clock::time_point;
  // An hour past the epoch, because from zero the sum with Duration::max() would just fit and the
  // overflow case below would prove nothing.
  const TimePoint from{std::chrono::hours(1)};
  EXPECT_EQ(deadlineAfter(4s, from), from + 4s);
  // A negative wait gives the start itself, not a time four seconds before it.
  EXPECT_EQ(deadlineAfter(-4s, from), from);
  EXPECT_EQ(deadlineAfter(Duration::max(), from), TimePoint::max());
  EXPECT_EQ(deadlineAfter(Duration::max()), TimePoint::max());
}

}  // namespace
}  // namespace talven::platform
