// The single-instance lease, and bringing the primary instance's main window
// forward.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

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

// The name under which a second start asks this user's primary to come forward.
std::string activationNotificationName();
// A second start's request, with the launcher's startup token.
void requestPrimaryInstanceActivation();
// Always reveals; true, so the framework does nothing more.
bool handleApplicationReopen(const std::function<void()>& reveal);

// The lock that makes one host of this user the primary: held open from the
// moment it is taken until it is released or the process ends.
class InstanceLease {
 public:
  InstanceLease() = default;
  InstanceLease(const InstanceLease&) = delete;
  InstanceLease& operator=(const InstanceLease&) = delete;

  bool owns() const { return descriptor_ >= 0; }
  // The open lock file while this process is the primary instance, else -1.
  std::int32_t descriptor() const { return descriptor_; }
  // Taken at the default place (no `lockPath`), `observer` is registered for
  // the activation requests of later starts, which reach `onActivation` with
  // the startup token they sent; its owner stops observing before it goes.
  InstanceLeaseOutcome take(const std::optional<std::string>& lockPath, const void* observer,
                            std::function<void(const std::string& startupToken)> onActivation);
  void release();

 private:
  std::int32_t descriptor_ = -1;
};

// A later start's request, answered only by a primary: `startupToken` is
// used only as the startup-notification token, when it is an acceptable one.
void answerPrimaryInstanceActivation(const InstanceLease& lease, const std::string& startupToken,
                                     const MainWindowTest& isMainWindow);

}  // namespace talven::lifecycle
