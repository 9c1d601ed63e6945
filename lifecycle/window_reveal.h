// Bringing the application's main window forward: at a reopen, at a later
// start's request, and under a failure alert.
#pragma once

#include <functional>

#include "platform/application.h"
#include "platform/window.h"

namespace talven::lifecycle {

// What revealing needs of a window: whether it is miniaturized, to
// de-miniaturize it, and to make it key and bring it to the front.
using WindowRevealTarget = platform::Window;

// Which window is the application's main window: the application says, so
// that this layer knows no window type of its own.
using MainWindowTest = std::function<bool(const platform::Window& window)>;

// The first main window of the application, or else the first window that
// can become key or main; null when none qualifies.
platform::Window* mainWindowToReveal(platform::Application& application, const MainWindowTest& isMainWindow);
// Unhides and activates the application, then reveals that window. False
// when no window qualifies.
bool revealMainWindow(platform::Application& application, const MainWindowTest& isMainWindow);
// False for an absent window.
bool revealWindow(WindowRevealTarget* window);

// Always reveals; true, so the framework does nothing more.
bool handleApplicationReopen(const std::function<void()>& reveal);

}  // namespace talven::lifecycle
