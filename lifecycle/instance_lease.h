// The single-instance lease, and a later start's request that the primary
// instance come forward.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle/window_reveal.h"
#include "platform/unique_fd.h"

namespace talven::lifecycle {

// The lock's name in earlier builds, which kept it in the per-user
// temporary directory; this build names the machine in it too.
inline constexpr const char kInstanceLockFileName[] = ".talven-app-instance.lock";
// ".talven-app-instance.<machine tag>.lock".
std::string instanceLockFileName(const std::string& machineTag);

// Every lock a start at the default place holds, the lease's own first: the
// machine's lock in the state directory; the same in the home's state
// directory when $XDG_STATE_HOME names another one, so that starts of the
// user with different values still exclude each other; and the lock of
// earlier builds in the private runtime directory, so that a host of an
// earlier build and this one are never both primary. Each place appears once.
std::vector<std::string> instanceLockPaths(const std::string& stateDirectory,
                                           const std::optional<std::string>& homeStateDirectory,
                                           const std::optional<std::string>& runtimeDirectory,
                                           const std::string& machineTag);

// What a start learns from the instance lock.
enum class InstanceLeaseOutcome {
  primary,      // this process holds it
  secondary,    // a living primary holds it
  unavailable,  // it could not be taken for another reason, which was logged
};

// The start that cannot take the lock, before the reason.
inline constexpr const char kInstanceLockUnavailableLine[] =
    "[AppDelegate] The instance lock could not be taken, so this start ends: ";
// A primary whose activation socket's name is held by something it may not
// replace, or whose socket could not be bound otherwise.
inline constexpr const char kActivationSocketSquattedLine[] =
    "[AppDelegate] Something other than a stale socket of ours stands at the activation socket's name; it is left "
    "alone, and later starts cannot bring this window forward";
inline constexpr const char kActivationSocketUnboundLine[] =
    "[AppDelegate] The activation socket could not be bound; later starts cannot bring this window forward";

// The name under which a second start asks this user's primary to come forward.
std::string activationNotificationName();
// A second start's request, with the launcher's startup token.
void requestPrimaryInstanceActivation();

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
  // Taken at the default place (no `lockPath`), every lock of
  // instanceLockPaths is taken and a living host of this user on this
  // machine whose channel or activation socket answers makes the start
  // secondary too; then `observer` is registered for the activation
  // requests of later starts, which reach `onActivation` with the startup
  // token they sent; its owner stops observing before it goes. With a
  // `lockPath` only that lock is taken.
  InstanceLeaseOutcome take(const std::optional<std::string>& lockPath, const void* observer,
                            std::function<void(const std::string& startupToken)> onActivation);
  void release();
  // Why the last take was unavailable; empty after any other outcome.
  const std::string& unavailableReason() const { return unavailableReason_; }

 private:
  std::int32_t descriptor_ = -1;
  // The other locks of instanceLockPaths, held as long as descriptor_.
  std::vector<platform::UniqueFd> otherLocks_;
  std::string unavailableReason_;
};

// A later start's request, answered only by a primary: `startupToken` is
// used only as the startup-notification token, when it is an acceptable one.
void answerPrimaryInstanceActivation(const InstanceLease& lease, const std::string& startupToken,
                                     const MainWindowTest& isMainWindow);

}  // namespace talven::lifecycle
