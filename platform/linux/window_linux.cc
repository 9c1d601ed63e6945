#include "platform/window.h"

namespace talven::platform {

// The title bar's separator style is a macOS 11 addition; the headless
// window always has it.
bool titlebarSeparatorStyleAvailable() { return true; }

}  // namespace talven::platform
