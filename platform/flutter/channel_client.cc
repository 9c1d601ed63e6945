// The client's frames, over the socket calls of platform/unix_socket.h.
#include "platform/flutter/channel_client.h"

#include "platform/error_or.h"
#include "platform/unix_socket.h"

namespace talven::platform::flutter {

bool ChannelClient::fail(std::string description) {
  failure_ = std::move(description);
  return false;
}

bool ChannelClient::sendBytes(const std::uint8_t* bytes, std::size_t count, Deadline deadline) {
  if (!socket_) return fail("not connected");
  std::size_t sent = 0;
  while (sent < count) {
    const SocketTransfer sending = sendWithoutWaiting(socket_.get(), std::span(bytes + sent, count - sent));
    if (sending.count > 0) {
      sent += sending.count;
    } else if (sending.wouldBlock) {
      if (!waitUntil(Readiness::writable, deadline)) return false;
    } else {
      socket_.reset();
      return fail("the host closed the connection: " + errorDescription(sending.error));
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
    const SocketTransfer receiving = receiveWithoutWaiting(socket_.get(), chunk);
    if (receiving.count > 0) {
      input_.insert(input_.end(), chunk, chunk + receiving.count);
    } else if (receiving.wouldBlock) {
      if (!waitUntil(Readiness::readable, deadline)) return std::nullopt;
    } else {
      socket_.reset();
      fail(receiving.error == 0 ? "the host closed the connection before replying"
                                : "the host closed the connection: " + errorDescription(receiving.error));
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
