// The one type the host's pauses, waits and time-outs are given in.
#pragma once

#include <chrono>
#include <cmath>
#include <optional>

namespace talven::platform {

// The steady clock's own unit, so a deadline is the clock's time plus a
// duration with no conversion and no rounding.
using Duration = std::chrono::steady_clock::duration;

// The steady clock's time `duration` after `from`: `from` itself for a
// duration that is not positive, and the clock's last time for one beyond
// it, so that no wait's arithmetic overflows into a deadline already past or
// never reached.
inline std::chrono::steady_clock::time_point deadlineAfter(Duration duration,
                                                           std::chrono::steady_clock::time_point from) {
  using TimePoint = std::chrono::steady_clock::time_point;
  if (duration <= Duration::zero()) return from;
  if (duration > TimePoint::max() - from) return TimePoint::max();
  return from + duration;
}

// The same, from now.
inline std::chrono::steady_clock::time_point deadlineAfter(Duration duration) {
  return deadlineAfter(duration, std::chrono::steady_clock::now());
}

// `seconds` in the clock's unit, rounded up to its next tick (so that a
// positive time never becomes zero), and the longest duration (or the most
// negative) for one beyond the unit's range; none for NaN. Seconds given as
// a number from outside can be any double, and a plain conversion of one
// beyond the range is undefined.
inline std::optional<Duration> durationFromSeconds(double seconds) {
  if (std::isnan(seconds)) return std::nullopt;
  using Ticks = std::chrono::duration<double, Duration::period>;
  const double ticks = std::ceil(Ticks(std::chrono::duration<double>(seconds)).count());
  // The largest count as a double is 2^63, one past the largest count itself.
  if (ticks >= static_cast<double>(Duration::max().count())) return Duration::max();
  if (ticks <= static_cast<double>(Duration::min().count())) return Duration::min();
  return Duration(static_cast<Duration::rep>(ticks));
}

}  // namespace talven::platform
