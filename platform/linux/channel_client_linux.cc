#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/flutter/channel_client.h"
#include "platform/posix_call.h"
#include "platform/unix_socket.h"

namespace talven::platform::flutter {

namespace {

// How long to wait before trying again while the listener's backlog is full.
constexpr auto kBacklogRetryInterval = std::chrono::milliseconds(2);

std::string systemReason(int error) { return std::strerror(error); }

}  // namespace

bool ChannelClient::fail(std::string description) {
  failure_ = std::move(description);
  return false;
}

bool ChannelClient::connect(const std::string& path, Deadline deadline) {
  socket_.reset();
  input_.clear();
  if (!fitsUnixSocketAddress(path)) return fail("socket path is too long: " + path);
  for (;;) {
    UniqueFd socket = connectUnixSocket(path, UnixSocketKind::stream);
    if (socket) {
      socket_ = std::move(socket);
      return true;
    }
    // A Unix socket refuses at once with EAGAIN while the backlog is full.
    if (errno != EAGAIN) return fail("cannot connect to " + path + ": " + systemReason(errno));
    if (std::chrono::steady_clock::now() + kBacklogRetryInterval >= deadline) {
      return fail("timed out connecting to " + path);
    }
    std::this_thread::sleep_for(kBacklogRetryInterval);
  }
}

bool ChannelClient::waitUntil(Readiness readiness, Deadline deadline) {
  pollfd entry{};
  entry.fd = socket_.get();
  entry.events = readiness == Readiness::readable ? POLLIN : POLLOUT;
  for (;;) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return fail("timed out waiting for the host");
    // Rounded up, so a wait never ends just short of the deadline and spins.
    const int result = ::poll(&entry, 1, static_cast<int>(remaining.count()) + 1);
    if (result > 0) return true;
    if (result < 0 && errno != EINTR) return fail("cannot wait for the host: " + systemReason(errno));
  }
}

bool ChannelClient::sendBytes(const std::uint8_t* bytes, std::size_t count, Deadline deadline) {
  if (!socket_) return fail("not connected");
  std::size_t sent = 0;
  while (sent < count) {
    const ssize_t result = retryOnInterrupt(
        [&] { return ::send(socket_.get(), bytes + sent, count - sent, MSG_NOSIGNAL | MSG_DONTWAIT); });
    if (result > 0) {
      sent += static_cast<std::size_t>(result);
    } else if (result < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitUntil(Readiness::writable, deadline)) return false;
    } else {
      const int error = errno;
      socket_.reset();
      return fail("the host closed the connection: " + systemReason(error));
    }
  }
  return true;
}

bool ChannelClient::sendRequest(std::uint32_t requestId, const std::string& channel, const Bytes& message,
                                Deadline deadline) {
  const auto frame = encodeRequestFrame(requestId, channel, message);
  if (!frame) return fail("the request is too large for one frame");
  return sendBytes(frame->data(), frame->size(), deadline);
}

std::optional<ReplyFrame> ChannelClient::receiveReply(Deadline deadline, std::size_t maximumLength) {
  if (!socket_) {
    fail("not connected");
    return std::nullopt;
  }
  for (;;) {
    const auto scan = scanFrame(input_, maximumLength);
    if (scan.status == FrameScan::Status::complete) {
      auto reply = decodeReplyBody(scan.body);
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(scan.frameBytes));
      if (!reply) {
        socket_.reset();
        fail("the host sent a malformed reply frame");
      }
      return reply;
    }
    if (scan.status == FrameScan::Status::tooLong) {
      socket_.reset();
      fail("the host sent a reply frame that is too long");
      return std::nullopt;
    }
    // A peer that keeps sending (replies to other requests, or one frame
    // byte by byte) does not stretch the wait past the deadline.
    if (std::chrono::steady_clock::now() >= deadline) {
      fail("timed out waiting for the host");
      return std::nullopt;
    }
    std::uint8_t chunk[64 * 1024];
    const ssize_t count =
        retryOnInterrupt([&] { return ::recv(socket_.get(), chunk, sizeof chunk, MSG_DONTWAIT); });
    if (count > 0) {
      input_.insert(input_.end(), chunk, chunk + count);
    } else if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitUntil(Readiness::readable, deadline)) return std::nullopt;
    } else {
      const int error = errno;
      socket_.reset();
      fail(count == 0 ? "the host closed the connection before replying"
                      : "the host closed the connection: " + systemReason(error));
      return std::nullopt;
    }
  }
}

std::optional<Bytes> ChannelClient::call(const std::string& channel, const Bytes& message, Deadline deadline) {
  const std::uint32_t requestId = nextRequestId_++;
  if (!sendRequest(requestId, channel, message, deadline)) return std::nullopt;
  for (;;) {
    auto reply = receiveReply(deadline);
    if (!reply) return std::nullopt;
    if (reply->requestId == requestId) return std::move(reply->reply);
  }
}

}  // namespace talven::platform::flutter
