#include "lifecycle/instance_lease.h"

#include <algorithm>
#include <cerrno>
#include <memory>

#include "channel/core_process_socket.h"
#include "platform/build_settings.h"
#include "platform/directories.h"
#include "platform/file_lock.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "platform/machine_identity.h"
#include "platform/notification_center.h"
#include "platform/unix_socket.h"

namespace talven::lifecycle {

std::string activationNotificationName() {
  return std::string(platform::kApplicationIdentifier) + ".activate." + std::to_string(platform::effectiveUserId());
}

std::string instanceLockFileName(const std::string& machineTag) {
  return ".talven-app-instance." + machineTag + ".lock";
}

std::vector<std::string> instanceLockPaths(const std::string& stateDirectory,
                                           const std::optional<std::string>& homeStateDirectory,
                                           const std::optional<std::string>& runtimeDirectory,
                                           const std::string& machineTag) {
  std::vector<std::string> paths{platform::appendPathComponent(stateDirectory, instanceLockFileName(machineTag))};
  const auto add = [&paths](std::string path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
  };
  if (homeStateDirectory) add(platform::appendPathComponent(*homeStateDirectory, instanceLockFileName(machineTag)));
  if (runtimeDirectory) add(platform::appendPathComponent(*runtimeDirectory, kInstanceLockFileName));
  return paths;
}

namespace {

// One lock file's answer: held here, held by a living holder, or not
// takable for the reason given; or the very file of a lock held already.
struct LockAttempt {
  InstanceLeaseOutcome outcome = InstanceLeaseOutcome::unavailable;
  bool heldAlready = false;
  platform::UniqueFd lock;
  platform::FileStatus status;
  std::string reason;
};

// The careful steps on one lock file. It is never written, so a read-only
// descriptor serves where a read-write one is refused (a state directory
// restored read-only, a read-only mount): flock needs none.
LockAttempt takeLockFile(const std::string& path, const std::vector<LockAttempt>& held) {
  LockAttempt attempt;
  auto opened = platform::openOrCreateNoFollow(path, 0600);
  if (!opened && (opened.error() == EROFS || opened.error() == EACCES)) {
    if (auto existing = platform::openForReadingNoFollow(path)) opened = std::move(existing);
  }
  if (!opened) {
    attempt.reason = path + " could not be opened: " + platform::errorDescription(opened.error());
    return attempt;
  }
  attempt.lock = std::move(*opened);
  const auto status = platform::statusOfDescriptor(attempt.lock.get());
  if (!status || !status->isRegularFile() || status->ownerId != platform::effectiveUserId() ||
      status->linkCount != 1) {
    attempt.reason = path + " is not a regular file of this user with a single link";
    return attempt;
  }
  attempt.status = *status;
  // The same file by another name (a state directory linked to the other):
  // a second flock of it would fail against our own.
  if (std::any_of(held.begin(), held.end(), [&](const LockAttempt& taken) {
        return taken.status.device == status->device && taken.status.inode == status->inode;
      })) {
    attempt.heldAlready = true;
    return attempt;
  }
  if (status->permissionBits() != 0600) {
    if (const auto changed = platform::changeModeOfDescriptor(attempt.lock.get(), 0600); !changed) {
      attempt.reason = path + " could not be made private: " + platform::errorDescription(changed.error());
      return attempt;
    }
  }
  if (const auto locked = platform::tryLockExclusively(attempt.lock.get()); !locked) {
    if (locked.error() == EWOULDBLOCK) {
      attempt.outcome = InstanceLeaseOutcome::secondary;
    } else {
      attempt.reason = path + " could not be locked: " + platform::errorDescription(locked.error());
    }
    return attempt;
  }
  attempt.outcome = InstanceLeaseOutcome::primary;
  return attempt;
}

// The locks a start at the default place takes, or why there are none.
struct DefaultLockPlaces {
  std::vector<std::string> paths;
  std::string problem;
};

DefaultLockPlaces defaultLockPlaces() {
  // Not in the runtime directory alone: a new login empties that while a
  // host of an older session may still live, and a second primary would follow.
  const auto state = platform::userStateDirectory();
  if (!state) return {{}, state.error().description};
  // In a home that machines share, each machine has its own lock: one
  // machine's primary says nothing about another's.
  const auto machine = platform::localMachineTag();
  if (!machine) return {{}, "this machine's identifier could not be read from /etc/machine-id or the kernel's boot identifier"};
  // A home whose place cannot be checked fails the start; without a home
  // there is no such place.
  const auto home = platform::userHomeStateDirectory();
  if (home && !*home) return {{}, home->error().description};
  const auto homePath = home ? platform::pathOf(*home) : std::nullopt;
  return {instanceLockPaths(*state, homePath, platform::privateRuntimeDirectory(), *machine), {}};
}

// A host of this user on this machine that serves its channel or its
// activation socket is primary, whatever locks it took: an earlier build's,
// or one whose lock file a new login removed.
bool livingHostAnswers() {
  if (const auto socket = channel::coreProcessSocketPath()) {
    if (platform::inspectUnixSocketEntry(*socket, platform::UnixSocketKind::stream) ==
        platform::UnixSocketEntry::answering) {
      return true;
    }
  }
  return platform::DistributedNotificationCenter::defaultCenter().isObservedByAnotherProcess(
      activationNotificationName());
}

}  // namespace

InstanceLeaseOutcome InstanceLease::take(const std::optional<std::string>& lockPath, const void* observer,
                                         std::function<void(const std::string& startupToken)> onActivation) {
  if (owns()) return InstanceLeaseOutcome::primary;
  unavailableReason_.clear();

  // Only a lock that a living primary holds, or its answering socket, makes
  // this start secondary. Anything else (no private directory, a link, a
  // file of another user, a hard-linked file, an I/O error) says nothing
  // about a primary: such a start says why and ends, instead of quietly
  // handing over to nobody.
  const auto unavailable = [this](const std::string& why) {
    unavailableReason_ = why;
    platform::log(std::string(kInstanceLockUnavailableLine) + why);
    return InstanceLeaseOutcome::unavailable;
  };
  std::vector<std::string> paths;
  if (lockPath) {
    paths.push_back(*lockPath);
  } else {
    auto places = defaultLockPlaces();
    if (places.paths.empty()) return unavailable(places.problem);
    paths = std::move(places.paths);
  }

  // Until all are held, the ones taken so far are closed on every way out,
  // which drops their locks.
  std::vector<LockAttempt> held;
  for (const auto& path : paths) {
    LockAttempt attempt = takeLockFile(path, held);
    if (attempt.heldAlready) continue;
    if (attempt.outcome == InstanceLeaseOutcome::secondary) return InstanceLeaseOutcome::secondary;
    if (attempt.outcome == InstanceLeaseOutcome::unavailable) return unavailable(attempt.reason);
    held.push_back(std::move(attempt));
  }
  if (!lockPath && livingHostAnswers()) return InstanceLeaseOutcome::secondary;

  descriptor_ = held.front().lock.release();
  for (std::size_t index = 1; index < held.size(); ++index) otherLocks_.push_back(std::move(held[index].lock));
  if (!lockPath) {
    const auto observed = platform::DistributedNotificationCenter::defaultCenter().addObserver(
        observer, activationNotificationName(), std::move(onActivation));
    if (!observed) {
      platform::log(observed.error() == EEXIST ? kActivationSocketSquattedLine : kActivationSocketUnboundLine);
    }
  }
  return InstanceLeaseOutcome::primary;
}

// The launcher's startup token goes with the request, so that the desktop
// lets the primary's window come to the front as the start of this launch.
void requestPrimaryInstanceActivation() {
  platform::DistributedNotificationCenter::defaultCenter().postNotification(
      activationNotificationName(), platform::Application::shared().launchStartupToken().value_or(""));
}

void answerPrimaryInstanceActivation(const InstanceLease& lease, const std::string& startupToken,
                                     const MainWindowTest& isMainWindow) {
  if (!lease.owns()) return;
  platform::Application& application = platform::Application::shared();
  application.setPendingStartupToken(startupToken);
  revealMainWindow(application, isMainWindow);
}

void InstanceLease::release() {
  if (!owns()) return;
  for (auto& lock : otherLocks_) platform::unlock(lock.get());
  otherLocks_.clear();
  platform::unlock(descriptor_);
  platform::UniqueFd(descriptor_).reset();
  descriptor_ = -1;
}

}  // namespace talven::lifecycle
