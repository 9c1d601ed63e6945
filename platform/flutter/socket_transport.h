// Feeds a binary messenger from the per-user Unix stream socket.
//
// Frames, integers little-endian. Request: 4-byte length of the rest, 4-byte
// request id, 2-byte channel-name length, channel name, message bytes.
// Reply: 4-byte length of the rest, the request id, the reply bytes.
#pragma once

#include <memory>
#include <string>

#include "platform/flutter/binary_messenger.h"

namespace talven::platform::flutter {

inline constexpr std::size_t kMaximumFrameBytes = 1 << 20;
// Pending output of one connection beyond which a client that does not read
// is disconnected.
inline constexpr std::size_t kMaximumPendingOutputBytes = 8 << 20;

class SocketTransport {
 public:
  // Binds `path` (replacing a stale entry only when lstat shows a socket of
  // the effective user), mode 0600, and serves it on the main loop. Null when
  // the socket cannot be made.
  static std::unique_ptr<SocketTransport> listen(const std::string& path, BinaryMessenger& messenger);
  ~SocketTransport();  // stops serving, closes every connection, unlinks the socket

  SocketTransport(const SocketTransport&) = delete;
  SocketTransport& operator=(const SocketTransport&) = delete;

 private:
  SocketTransport() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace talven::platform::flutter
