// The one type the host's pauses, waits and time-outs are given in.
#pragma once

#include <chrono>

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

}  // namespace talven::platform
