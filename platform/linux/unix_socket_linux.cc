#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_call.h"
#include "platform/unix_socket.h"

namespace talven::platform {

namespace {

std::optional<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

int socketType(UnixSocketKind kind) {
  return (kind == UnixSocketKind::stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
}

// True when nothing stands at `path` any more: absent, or a stale socket of
// ours that is now removed.
bool clearStaleEntry(const std::string& path) {
  const auto entry = statusOfPathNoFollow(path);
  if (!entry) return !pathEntryExists(path);
  if (!isReplaceableSocketEntry(*entry, effectiveUserId())) {
    errno = EEXIST;
    return false;
  }
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

}  // namespace

bool fitsUnixSocketAddress(const std::string& path) { return socketAddress(path).has_value(); }

bool isReplaceableSocketEntry(const FileStatus& entry, std::uint32_t effectiveUser) {
  return entry.isSocket() && entry.ownerId == effectiveUser;
}

bool isStillBoundSocketEntry(const FileStatus& entry, const FileStatus& bound, std::uint32_t effectiveUser) {
  return isReplaceableSocketEntry(entry, effectiveUser) && entry.device == bound.device && entry.inode == bound.inode;
}

std::optional<BoundUnixSocket> BoundUnixSocket::bind(const std::string& path, UnixSocketKind kind,
                                                     std::uint32_t mode) {
  const auto address = socketAddress(path);
  if (!address) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  if (!clearStaleEntry(path)) return std::nullopt;
  BoundUnixSocket bound;
  bound.path_ = path;
  bound.socket_ = UniqueFd(::socket(AF_UNIX, socketType(kind), 0));
  if (!bound.socket_) return std::nullopt;
  // Before bind, which creates the entry with the socket's mode less the
  // umask: the entry never exists with more than `mode`.
  if (!changeModeOfDescriptor(bound.socket_.get(), mode)) return std::nullopt;
  if (::bind(bound.socket_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    return std::nullopt;
  }
  const auto entry = statusOfPathNoFollow(path);
  if (!entry || !entry->isSocket()) return std::nullopt;
  bound.boundEntry_ = *entry;  // from here on, a failure unlinks what bind made
  // A umask that took the owner's bits would keep the owner from connecting.
  if (entry->permissionBits() != mode && ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return bound;
}

BoundUnixSocket& BoundUnixSocket::operator=(BoundUnixSocket&& other) noexcept {
  if (this != &other) {
    unlinkEntry();
    socket_ = std::move(other.socket_);
    path_ = std::move(other.path_);
    boundEntry_ = std::exchange(other.boundEntry_, std::nullopt);
  }
  return *this;
}

void BoundUnixSocket::unlinkEntry() {
  if (!boundEntry_) return;
  const int savedErrno = errno;
  const auto entry = statusOfPathNoFollow(path_);
  if (entry && isStillBoundSocketEntry(*entry, *boundEntry_, effectiveUserId())) ::unlink(path_.c_str());
  boundEntry_.reset();
  errno = savedErrno;
}

UniqueFd connectUnixSocket(const std::string& path, UnixSocketKind kind) {
  const auto address = socketAddress(path);
  if (!address) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  UniqueFd socket(::socket(AF_UNIX, socketType(kind), 0));
  if (!socket) return socket;
  if (retryOnInterrupt([&] {
        return ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
      }) != 0) {
    return UniqueFd();
  }
  return socket;
}

namespace {

SocketTransfer transferred(ssize_t count) {
  if (count > 0) return {static_cast<std::size_t>(count)};
  if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {0, true};
  return {0, false, count == 0 ? 0 : errno};
}

}  // namespace

SocketTransfer sendWithoutWaiting(int socket, std::span<const std::uint8_t> bytes) {
  return transferred(
      retryOnInterrupt([&] { return ::send(socket, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL); }));
}

SocketTransfer receiveWithoutWaiting(int socket, std::span<std::uint8_t> into) {
  return transferred(retryOnInterrupt([&] { return ::recv(socket, into.data(), into.size(), MSG_DONTWAIT); }));
}

bool sendUnixDatagram(const std::string& path, const void* bytes, std::size_t count) {
  const auto address = socketAddress(path);
  if (!address) return false;
  UniqueFd socket(::socket(AF_UNIX, socketType(UnixSocketKind::datagram), 0));
  if (!socket) return false;
  return ::sendto(socket.get(), bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == static_cast<ssize_t>(count);
}

}  // namespace talven::platform
