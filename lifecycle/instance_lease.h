// Bringing the primary instance's main window forward.
#pragma once

#include "platform/application.h"
#include "platform/window.h"

namespace talven::lifecycle {

// What revealing needs of a window: whether it is miniaturized, to
// de-miniaturize it, and to make it key and bring it to the front.
using WindowRevealTarget = platform::Window;

inline constexpr const char kInstanceLockFileName[] = ".talven-app-instance.lock";

// What a start learns from the instance lock.
enum class InstanceLeaseOutcome {
  primary,      // this process holds it
  secondary,    // a living primary holds it
  unavailable,  // it could not be taken for another reason, which was logged
};

// The start that cannot take the lock, before the reason.
inline constexpr const char kInstanceLockUnavailableLine[] =
    "[AppDelegate] The instance lock could not be taken, so this start ends: ";

// The first main window of the application, or else the first window that
// can become key or main; null when none qualifies.
platform::Window* mainWindowToReveal(platform::Application& application);
// Unhides and activates the application, then reveals that window. False
// when no window qualifies.
bool revealMainWindow(platform::Application& application);
// False for an absent window.
bool revealWindow(WindowRevealTarget* window);

}  // namespace talven::lifecycle
