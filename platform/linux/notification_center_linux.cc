#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/directories.h"
#include "platform/file_system.h"
#include "platform/linux/host_main_context_linux.h"
#include "platform/machine_identity.h"
#include "platform/notification_center.h"
#include "platform/unix_socket.h"

namespace talven::platform {

namespace {

bool isNotificationName(const std::string& name) { return !name.empty() && name.find('/') == std::string::npos; }

std::optional<std::string> socketPathIn(const std::optional<std::string>& directory, const std::string& entry) {
  if (!directory) return std::nullopt;
  std::string path = appendPathComponent(*directory, entry);
  if (!fitsUnixSocketAddress(path)) return std::nullopt;
  return path;
}

// Why a notification has no socket path: a name that cannot be one, no
// state directory or machine identity, or a path too long for an address.
int missingPathError(const std::string& name) {
  if (!isNotificationName(name)) return EINVAL;
  if (!userStateDirectory() || !localMachineTag()) return ENOENT;
  return ENAMETOOLONG;
}

// The socket of a notification: named after it and the machine, beside the
// instance lock in the per-user state directory, so that a start in a new
// session reaches the primary of an older one whose runtime directory was
// emptied. A socket's name in a home that several machines share is seen by
// all of them but bound on one: with the machine in the name, a start on
// one machine never takes it for a stale socket of its own and unlinks it.
std::optional<std::string> notificationPath(const std::string& name) {
  if (!isNotificationName(name)) return std::nullopt;
  const auto machine = localMachineTag();
  if (!machine) return std::nullopt;
  return socketPathIn(pathOf(userStateDirectory()), name + "." + *machine);
}

// Where earlier builds listened: the bare name in the runtime directory,
// then in the state directory.
std::vector<std::string> earlierNotificationPaths(const std::string& name) {
  std::vector<std::string> paths;
  if (!isNotificationName(name)) return paths;
  for (const auto& directory : {privateRuntimeDirectory(), pathOf(userStateDirectory())}) {
    if (auto path = socketPathIn(directory, name)) paths.push_back(std::move(*path));
  }
  return paths;
}

}  // namespace

struct DistributedNotificationCenter::Observation {
  const void* observer = nullptr;
  // Unlinked when the observation ends, only while the name is still ours:
  // another primary may own it by then.
  std::optional<BoundUnixSocket> socket;
  guint source = 0;
  std::function<void(const std::string&)> callback;

  ~Observation() {
    removeHostSource(source);
  }
};

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  static DistributedNotificationCenter center;
  return center;
}

void DistributedNotificationCenter::postNotification(const std::string& name, std::string_view userInfo) {
  if (const auto path = notificationPath(name)) sendUnixDatagram(*path, userInfo.data(), userInfo.size());
  for (const auto& path : earlierNotificationPaths(name)) sendUnixDatagram(path, userInfo.data(), userInfo.size());
}

bool DistributedNotificationCenter::isObservedByAnotherProcess(const std::string& name) const {
  std::vector<std::string> paths = earlierNotificationPaths(name);
  if (auto path = notificationPath(name)) paths.push_back(std::move(*path));
  return std::any_of(paths.begin(), paths.end(), [this](const std::string& path) {
    const bool ours = std::any_of(observations_.begin(), observations_.end(), [&](const auto& observation) {
      return observation->socket && observation->socket->path() == path;
    });
    return !ours && inspectUnixSocketEntry(path, UnixSocketKind::datagram) == UnixSocketEntry::answering;
  });
}

SystemResult DistributedNotificationCenter::addObserver(const void* observer, const std::string& name,
                                                        std::function<void(const std::string&)> callback) {
  if (isObserving(observer)) return SystemResult::success();
  const auto path = notificationPath(name);
  if (!path) return SystemResult::failure(missingPathError(name));
  auto observation = std::make_unique<Observation>();
  observation->observer = observer;
  observation->callback = std::move(callback);
  // A stale socket of ours is replaced; anything else at the name is left alone.
  auto bound = BoundUnixSocket::bind(*path, UnixSocketKind::datagram, 0600);
  if (!bound) return SystemResult::failure(bound.error());
  observation->socket = std::move(*bound);
  observation->source = addHostDescriptorWatch(
      observation->socket->descriptor(), G_IO_IN,
      [](gint descriptor, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<Observation*>(data);
        // One byte more than a receipt may hold, and MSG_TRUNC for the
        // datagram's real length: a longer one is never mistaken for its start.
        char buffer[kMaximumNotificationUserInfo + 1];
        bool received = false;
        std::string userInfo;
        for (;;) {
          const ssize_t length = ::recv(descriptor, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
          if (length < 0) break;
          received = true;
          const auto size = static_cast<std::size_t>(length);
          userInfo.assign(buffer, size <= kMaximumNotificationUserInfo ? size : 0);
        }
        if (received && self->callback) self->callback(userInfo);
        return G_SOURCE_CONTINUE;
      },
      observation.get(), false);
  observations_.push_back(std::move(observation));
  return SystemResult::success();
}

void DistributedNotificationCenter::removeObserver(const void* observer) {
  observations_.erase(std::remove_if(observations_.begin(), observations_.end(),
                                     [&](const auto& observation) { return observation->observer == observer; }),
                      observations_.end());
}

bool DistributedNotificationCenter::isObserving(const void* observer) const {
  return std::any_of(observations_.begin(), observations_.end(),
                     [&](const auto& observation) { return observation->observer == observer; });
}

}  // namespace talven::platform
