// Pausing the calling thread, and the replaceable pause that components take
// so that tests can stand in for the clock.
#pragma once

#include <functional>

#include "platform/duration.h"

namespace talven::platform {

// Pauses the calling thread; a pause that is not positive returns at once.
void sleepFor(Duration pause);

// A pause a component is given; production's is sleepFor.
using SleepFunction = std::function<void(Duration pause)>;

}  // namespace talven::platform
