#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/directories.h"
#include "platform/file_system.h"
#include "platform/notification_center.h"

namespace talven::platform {

namespace {

std::optional<sockaddr_un> notificationAddress(const std::string& name) {
  const auto directory = userTemporaryDirectory();
  if (!directory || name.empty() || name.find('/') != std::string::npos) return std::nullopt;
  const std::string path = appendPathComponent(*directory, name);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

}  // namespace

struct DistributedNotificationCenter::Observation {
  const void* observer = nullptr;
  std::string path;
  UniqueFd socket;
  guint source = 0;
  std::function<void()> callback;
  // The entry that bind made. A socket's own descriptor reports another
  // inode than its name, so the name is compared with what it was then.
  std::optional<FileStatus> boundEntry;

  ~Observation() {
    if (source != 0) g_source_remove(source);
    // Unlink only what is still our socket: another primary may own the name now.
    const auto entry = statusOfPathNoFollow(path);
    if (entry && boundEntry && entry->isSocket() && entry->inode == boundEntry->inode &&
        entry->device == boundEntry->device) {
      ::unlink(path.c_str());
    }
  }
};

DistributedNotificationCenter& DistributedNotificationCenter::defaultCenter() {
  static DistributedNotificationCenter center;
  return center;
}

void DistributedNotificationCenter::postNotification(const std::string& name) {
  const auto address = notificationAddress(name);
  if (!address) return;
  UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket) return;
  ::sendto(socket.get(), "", 0, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&*address),
           sizeof *address);
}

void DistributedNotificationCenter::addObserver(const void* observer, const std::string& name,
                                                std::function<void()> callback) {
  if (isObserving(observer)) return;
  const auto address = notificationAddress(name);
  if (!address) return;
  auto observation = std::make_unique<Observation>();
  observation->observer = observer;
  observation->path = address->sun_path;
  observation->callback = std::move(callback);
  // A stale socket of ours is replaced; anything else at the name is left alone.
  if (const auto existing = statusOfPathNoFollow(observation->path)) {
    if (!existing->isSocket() || existing->ownerId != effectiveUserId()) return;
    ::unlink(observation->path.c_str());
  }
  observation->socket = UniqueFd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!observation->socket) return;
  if (::bind(observation->socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return;
  }
  // The temporary directory is private to the user already; the name is made
  // private too, without following a link that might stand there now.
  ::fchmodat(AT_FDCWD, observation->path.c_str(), 0600, AT_SYMLINK_NOFOLLOW);
  observation->boundEntry = statusOfPathNoFollow(observation->path);
  observation->source = g_unix_fd_add(
      observation->socket.get(), G_IO_IN,
      [](gint descriptor, GIOCondition, gpointer data) -> gboolean {
        auto* self = static_cast<Observation*>(data);
        char byte;
        bool received = false;
        while (::recv(descriptor, &byte, sizeof byte, MSG_DONTWAIT) >= 0) received = true;
        if (received && self->callback) self->callback();
        return G_SOURCE_CONTINUE;
      },
      observation.get());
  observations_.push_back(std::move(observation));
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
