// A blocking client of the host's channel socket, for the command-line
// client, benchmarks and tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/flutter/channel_frame.h"
#include "platform/unique_fd.h"

namespace talven::platform::flutter {

// One connection. Every operation gives up at its deadline; a failed one
// leaves a description of the reason in failure(). Use from one thread.
class ChannelClient {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // Connects to the socket at `path`, retrying while the listener's backlog
  // is full. Replaces any earlier connection.
  bool connect(const std::string& path, Deadline deadline);
  bool isConnected() const { return socket_.valid(); }

  bool sendRequest(std::uint32_t requestId, const std::string& channel, const Bytes& message, Deadline deadline);
  // The next reply frame, whatever request it answers. A reply longer than
  // `maximumLength` ends the connection.
  std::optional<ReplyFrame> receiveReply(Deadline deadline, std::size_t maximumLength = kMaximumReplyBytes);
  // Sends one request and waits for the reply with its id, skipping replies
  // to earlier requests. The reply bytes, empty for "not implemented".
  std::optional<Bytes> call(const std::string& channel, const Bytes& message, Deadline deadline);

  // Exactly these bytes, framed or not.
  bool sendBytes(const std::uint8_t* bytes, std::size_t count, Deadline deadline);
  void close() { socket_.reset(); }

  const std::string& failure() const { return failure_; }

  // Larger than anything the host sends: it closes a connection whose output
  // grows past its bound instead.
  static constexpr std::size_t kMaximumReplyBytes = 16 << 20;

 private:
  enum class Readiness { readable, writable };
  bool fail(std::string description);
  // False, with the failure set, when the deadline passes first.
  bool waitUntil(Readiness readiness, Deadline deadline);

  UniqueFd socket_;
  Bytes input_;
  std::uint32_t nextRequestId_ = 1;
  std::string failure_;
};

}  // namespace talven::platform::flutter
