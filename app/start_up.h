// The host's start, as one sequence in the order it must run: the instance
// lease, then the recovery of a proxy left behind, then the interface and
// its channel. The main window's set-up runs it.
#pragma once

#include <functional>

#include "platform/window.h"

namespace talven::app {

// Main thread, once, from the set-up of the main window `window`.
// `finishWindowSetUp` is the window's own base set-up: it runs exactly once
// on every path, last for a primary and first for any other start. A
// primary builds the interface in `window` and opens the channel; a
// secondary hides it, asks the primary to come forward and quits; a start
// that cannot take the lease, or finds no delegate of ours, hides it and
// quits.
void runStartUp(platform::Window& window, const std::function<void()>& finishWindowSetUp);

}  // namespace talven::app
