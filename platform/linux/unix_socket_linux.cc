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

constexpr char kDirectoryThroughDescriptor[] = "/proc/self/fd/";

// A socket's address. A path longer than an address can hold is reached
// through its directory: the directory is opened (O_PATH) and the address
// names the entry under /proc/self/fd/<descriptor>/, which the kernel follows
// to that same directory, as it follows the path's own components. The
// descriptor stays open as long as the address, so the directory it names is
// the one opened.
class SocketAddress {
 public:
  static ErrorOr<SocketAddress> of(const std::string& path) {
    using Made = ErrorOr<SocketAddress>;
    SocketAddress made;
    if (path.empty()) return Made::failure(ENAMETOOLONG);
    if (path.size() < sizeof made.address_.sun_path) return made.holding(path);
    const auto slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return Made::failure(ENAMETOOLONG);
    const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    made.directory_ = UniqueFd(retryOnInterrupt(
        [&] { return ::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }));
    if (!made.directory_) return Made::failure(errno);
    const std::string through =
        kDirectoryThroughDescriptor + std::to_string(made.directory_.get()) + "/" + path.substr(slash + 1);
    if (through.size() >= sizeof made.address_.sun_path) return Made::failure(ENAMETOOLONG);
    return made.holding(through);
  }

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t size() const { return sizeof address_; }

 private:
  SocketAddress() { address_.sun_family = AF_UNIX; }
  ErrorOr<SocketAddress> holding(const std::string& text) {
    std::memcpy(address_.sun_path, text.c_str(), text.size() + 1);
    return std::move(*this);
  }

  sockaddr_un address_{};
  UniqueFd directory_;
};

int socketType(UnixSocketKind kind) {
  return (kind == UnixSocketKind::stream ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC;
}

// Succeeds when nothing stands at `path` any more: absent, or a stale socket
// of ours that is now removed.
SystemResult clearStaleEntry(const std::string& path, UnixSocketKind kind) {
  switch (inspectUnixSocketEntry(path, kind)) {
    case UnixSocketEntry::absent:
      return SystemResult::success();
    case UnixSocketEntry::answering:
      return SystemResult::failure(EADDRINUSE);
    case UnixSocketEntry::occupied:
      return SystemResult::failure(EEXIST);
    case UnixSocketEntry::stale:
      break;
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return SystemResult::failure(errno);
  return SystemResult::success();
}

}  // namespace

bool fitsUnixSocketAddress(const std::string& path) {
  constexpr std::size_t kAddressBytes = sizeof(sockaddr_un{}.sun_path);
  if (path.empty()) return false;
  if (path.size() < kAddressBytes) return true;
  // Through the directory's descriptor: its prefix, a descriptor number of
  // at most ten digits, a slash and the entry's own name.
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash + 1 == path.size()) return false;
  return sizeof kDirectoryThroughDescriptor - 1 + 10 + 1 + (path.size() - slash - 1) < kAddressBytes;
}

bool isReplaceableSocketEntry(const FileStatus& entry, std::uint32_t effectiveUser) {
  return entry.isSocket() && entry.ownerId == effectiveUser;
}

UnixSocketEntry inspectUnixSocketEntry(const std::string& path, UnixSocketKind kind) {
  const auto entry = statusOfPathNoFollow(path);
  if (!entry) return pathEntryExists(path) ? UnixSocketEntry::occupied : UnixSocketEntry::absent;
  if (!isReplaceableSocketEntry(*entry, effectiveUserId())) return UnixSocketEntry::occupied;
  const auto address = SocketAddress::of(path);
  if (!address) return UnixSocketEntry::occupied;
  UniqueFd probe(::socket(AF_UNIX, socketType(kind), 0));
  if (!probe) return UnixSocketEntry::occupied;
  if (retryOnInterrupt([&] {
        return ::connect(probe.get(), address->get(), address->size());
      }) != 0) {
    // Refused: the name outlived the socket bound to it. A full backlog
    // (EAGAIN) is a listener that is there; another errno (a socket of the
    // other kind, no permission) is nothing we may remove.
    if (errno == ECONNREFUSED) return UnixSocketEntry::stale;
    if (errno == ENOENT) return UnixSocketEntry::absent;
    return errno == EAGAIN && kind == UnixSocketKind::stream ? UnixSocketEntry::answering : UnixSocketEntry::occupied;
  }
  // A datagram socket has no peer credentials; its entry's owner, checked
  // above, is the process that bound it.
  if (kind == UnixSocketKind::datagram) return UnixSocketEntry::answering;
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return UnixSocketEntry::occupied;
  return peer.uid == effectiveUserId() ? UnixSocketEntry::answering : UnixSocketEntry::occupied;
}

bool isStillBoundSocketEntry(const FileStatus& entry, const FileStatus& bound, std::uint32_t effectiveUser) {
  return isReplaceableSocketEntry(entry, effectiveUser) && entry.device == bound.device && entry.inode == bound.inode;
}

ErrorOr<BoundUnixSocket> BoundUnixSocket::bind(const std::string& path, UnixSocketKind kind, std::uint32_t mode) {
  using Bound = ErrorOr<BoundUnixSocket>;
  const auto address = SocketAddress::of(path);
  if (!address) return Bound::failure(address.error());
  if (const auto cleared = clearStaleEntry(path, kind); !cleared) return Bound::failure(cleared.error());
  BoundUnixSocket bound;
  bound.path_ = path;
  bound.socket_ = UniqueFd(::socket(AF_UNIX, socketType(kind), 0));
  if (!bound.socket_) return Bound::failure(errno);
  // Before bind, which creates the entry with the socket's mode less the
  // umask: the entry never exists with more than `mode`.
  if (const auto changed = changeModeOfDescriptor(bound.socket_.get(), mode); !changed) {
    return Bound::failure(changed.error());
  }
  if (::bind(bound.socket_.get(), address->get(), address->size()) != 0) {
    return Bound::failure(errno);
  }
  const auto entry = statusOfPathNoFollow(path);
  if (!entry) return Bound::failure(entry.error());
  if (!entry->isSocket()) return Bound::failure(EEXIST);  // something else took the name at once
  bound.boundEntry_ = *entry;  // from here on, a failure unlinks what bind made
  // A umask that took the owner's bits would keep the owner from connecting.
  if (entry->permissionBits() != mode && ::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return Bound::failure(errno);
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
  const auto entry = statusOfPathNoFollow(path_);
  if (entry && isStillBoundSocketEntry(*entry, *boundEntry_, effectiveUserId())) ::unlink(path_.c_str());
  boundEntry_.reset();
}

ErrorOr<UniqueFd> connectUnixSocket(const std::string& path, UnixSocketKind kind) {
  using Connected = ErrorOr<UniqueFd>;
  const auto address = SocketAddress::of(path);
  if (!address) return Connected::failure(address.error());
  UniqueFd socket(::socket(AF_UNIX, socketType(kind), 0));
  if (!socket) return Connected::failure(errno);
  if (retryOnInterrupt([&] {
        return ::connect(socket.get(), address->get(), address->size());
      }) != 0) {
    return Connected::failure(errno);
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

SystemResult sendUnixDatagram(const std::string& path, const void* bytes, std::size_t count) {
  const auto address = SocketAddress::of(path);
  if (!address) return SystemResult::failure(address.error());
  UniqueFd socket(::socket(AF_UNIX, socketType(UnixSocketKind::datagram), 0));
  if (!socket) return SystemResult::failure(errno);
  const ssize_t sent = ::sendto(socket.get(), bytes, count, MSG_DONTWAIT | MSG_NOSIGNAL,
                                address->get(), address->size());
  if (sent < 0) return SystemResult::failure(errno);
  // A datagram goes whole or not at all; a short count is not a datagram sent.
  if (sent != static_cast<ssize_t>(count)) return SystemResult::failure(EIO);
  return SystemResult::success();
}

}  // namespace talven::platform
