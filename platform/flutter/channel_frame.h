// How channel messages are framed on a byte stream, shared by the host's
// socket transport and its clients.
//
// Integers are little-endian. Request: a 4-byte length of the rest of the
// frame, a 4-byte request id chosen by the client, a 2-byte channel-name
// length, the channel name, then the message bytes. Reply: a 4-byte length of
// the rest, the request id it answers, then the reply bytes (an envelope, or
// nothing for "not implemented").
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/flutter/standard_codec.h"

namespace talven::platform::flutter {

// Largest value of a frame's length field (the bytes after the field) that a
// reader accepts; a longer frame ends the connection that sent it.
inline constexpr std::size_t kMaximumFrameBytes = 1 << 20;
inline constexpr std::size_t kFrameLengthBytes = 4;

struct RequestFrame {
  std::uint32_t requestId = 0;
  std::string channel;
  Bytes message;
};

struct ReplyFrame {
  std::uint32_t requestId = 0;
  Bytes reply;
};

// None when the channel name does not fit its 2-byte length or the frame
// would exceed kMaximumFrameBytes.
std::optional<Bytes> encodeRequestFrame(std::uint32_t requestId, const std::string& channel, const Bytes& message);
Bytes encodeReplyFrame(std::uint32_t requestId, const Bytes& reply);
// The same frame, added to the end of an output stream without a copy of its own.
void appendReplyFrame(Bytes& stream, std::uint32_t requestId, const Bytes& reply);

// What the front of a stream buffer holds.
struct FrameScan {
  enum class Status {
    incomplete,  // more bytes are needed
    complete,    // `body` is the frame after its length field
    tooLong,     // the length field exceeds the maximum; decided from the field alone
  };
  Status status = Status::incomplete;
  std::span<const std::uint8_t> body;
  std::size_t frameBytes = 0;  // length field and body, when complete
};

FrameScan scanFrame(std::span<const std::uint8_t> stream, std::size_t maximumLength = kMaximumFrameBytes);

// None when the body is too short for its fixed fields or the channel name
// runs past its end.
std::optional<RequestFrame> decodeRequestBody(std::span<const std::uint8_t> body);
// None when the body is shorter than a request id.
std::optional<ReplyFrame> decodeReplyBody(std::span<const std::uint8_t> body);

}  // namespace talven::platform::flutter
