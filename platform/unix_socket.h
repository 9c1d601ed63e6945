// Unix-domain sockets named in the file system: the address rule, the rule
// for replacing a stale entry and the rule that only the entry we bound is
// ever unlinked. The channel socket, its clients and the activation
// notification all go through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "platform/error_or.h"
#include "platform/file_system.h"
#include "platform/unique_fd.h"

namespace talven::platform {

enum class UnixSocketKind { stream, datagram };

// True when `path` fits a socket address (not empty, shorter than its field).
bool fitsUnixSocketAddress(const std::string& path);
// A stale entry may be replaced only when lstat shows a socket owned by the
// effective user; anything else standing at the name is somebody else's.
bool isReplaceableSocketEntry(const FileStatus& entry, std::uint32_t effectiveUser);

// What stands at a socket's name, as far as binding there is concerned.
enum class UnixSocketEntry {
  absent,     // nothing
  stale,      // a socket of the effective user that nobody is bound to any more
  answering,  // a socket of the effective user that a process of that user serves
  occupied,   // anything else: a file, FIFO, directory, link, another user's
              // socket, a socket of another kind or one that could not be probed
};
// Looks with lstat, then connects as a client of `kind` would (a stream
// socket's server must be the effective user), and closes at once.
UnixSocketEntry inspectUnixSocketEntry(const std::string& path, UnixSocketKind kind);
// The entry at a name is still the socket that was bound there: the same
// file, still a socket of the effective user. A socket's own descriptor
// reports another inode than its name, so the name is compared with what
// lstat showed right after bind.
bool isStillBoundSocketEntry(const FileStatus& entry, const FileStatus& bound, std::uint32_t effectiveUser);

// A non-blocking, close-on-exec socket bound at a path, and that path's entry.
// The entry is unlinked when this goes, and only while it is still the socket
// bound here: another primary may have put its own in its place meanwhile.
class BoundUnixSocket {
 public:
  // Clears a stale entry (UnixSocketEntry::stale), then binds so that the
  // entry never has more permission bits than `mode`, whatever the umask.
  // A socket that still answers is never bound over: a living process of
  // ours serves it. Fails with EADDRINUSE for such a socket, EEXIST when
  // anything else stands at the path, ENAMETOOLONG when the path fits no
  // address, or the errno of the step that failed.
  static ErrorOr<BoundUnixSocket> bind(const std::string& path, UnixSocketKind kind, std::uint32_t mode);

  BoundUnixSocket(BoundUnixSocket&& other) noexcept
      : socket_(std::move(other.socket_)),
        path_(std::move(other.path_)),
        boundEntry_(std::exchange(other.boundEntry_, std::nullopt)) {}
  BoundUnixSocket& operator=(BoundUnixSocket&& other) noexcept;
  ~BoundUnixSocket() { unlinkEntry(); }

  int descriptor() const { return socket_.get(); }
  const std::string& path() const { return path_; }
  // Unlinks the entry when it is still ours and forgets it; the descriptor
  // stays open. Harmless when called again.
  void unlinkEntry();

 private:
  BoundUnixSocket() = default;
  UniqueFd socket_;
  std::string path_;
  std::optional<FileStatus> boundEntry_;
};

// A non-blocking, close-on-exec socket connected to `path`, or the errno of
// the step that failed (EAGAIN while a stream listener's backlog is full).
ErrorOr<UniqueFd> connectUnixSocket(const std::string& path, UnixSocketKind kind);
// What one send or receive that never waits did: `count` bytes moved; or
// none because the socket would block; or none with the system's error (0
// for a receive: the peer ended its sending side).
struct SocketTransfer {
  std::size_t count = 0;
  bool wouldBlock = false;
  int error = 0;
};
// On a connected stream socket, without waiting and never raising SIGPIPE;
// interrupted calls are retried.
SocketTransfer sendWithoutWaiting(int socket, std::span<const std::uint8_t> bytes);
SocketTransfer receiveWithoutWaiting(int socket, std::span<std::uint8_t> into);

// One datagram to the socket at `path`, without blocking.
SystemResult sendUnixDatagram(const std::string& path, const void* bytes, std::size_t count);

}  // namespace talven::platform
