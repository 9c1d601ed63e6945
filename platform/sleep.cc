#include "platform/sleep.h"

#include <thread>

namespace talven::platform {

void sleepFor(Duration pause) { std::this_thread::sleep_for(pause); }

}  // namespace talven::platform
