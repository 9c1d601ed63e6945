#include "platform/flutter/channel_frame.h"

#include <limits>

namespace talven::platform::flutter {

namespace {

constexpr std::size_t kRequestIdBytes = 4;
constexpr std::size_t kChannelLengthBytes = 2;

void appendLittleEndian(Bytes& bytes, std::uint64_t value, std::size_t width) {
  for (std::size_t index = 0; index < width; ++index) {
    bytes.push_back(static_cast<std::uint8_t>(value >> (8 * index)));
  }
}

std::uint32_t readLittleEndian(std::span<const std::uint8_t> bytes, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t index = 0; index < width; ++index) {
    value |= static_cast<std::uint32_t>(bytes[index]) << (8 * index);
  }
  return value;
}

}  // namespace

std::optional<Bytes> encodeRequestFrame(std::uint32_t requestId, const std::string& channel, const Bytes& message) {
  if (channel.size() > std::numeric_limits<std::uint16_t>::max()) return std::nullopt;
  const std::size_t length = kRequestIdBytes + kChannelLengthBytes + channel.size() + message.size();
  if (length > kMaximumFrameBytes) return std::nullopt;
  Bytes frame;
  frame.reserve(kFrameLengthBytes + length);
  appendLittleEndian(frame, length, kFrameLengthBytes);
  appendLittleEndian(frame, requestId, kRequestIdBytes);
  appendLittleEndian(frame, channel.size(), kChannelLengthBytes);
  frame.insert(frame.end(), channel.begin(), channel.end());
  frame.insert(frame.end(), message.begin(), message.end());
  return frame;
}

Bytes encodeReplyFrame(std::uint32_t requestId, const Bytes& reply) {
  Bytes frame;
  frame.reserve(kFrameLengthBytes + kRequestIdBytes + reply.size());
  appendReplyFrame(frame, requestId, reply);
  return frame;
}

void appendReplyFrame(Bytes& stream, std::uint32_t requestId, const Bytes& reply) {
  appendLittleEndian(stream, kRequestIdBytes + reply.size(), kFrameLengthBytes);
  appendLittleEndian(stream, requestId, kRequestIdBytes);
  stream.insert(stream.end(), reply.begin(), reply.end());
}

FrameScan scanFrame(std::span<const std::uint8_t> stream, std::size_t maximumLength) {
  FrameScan scan;
  if (stream.size() < kFrameLengthBytes) return scan;
  const std::size_t length = readLittleEndian(stream, kFrameLengthBytes);
  if (length > maximumLength) {
    scan.status = FrameScan::Status::tooLong;
    return scan;
  }
  if (stream.size() - kFrameLengthBytes < length) return scan;
  scan.status = FrameScan::Status::complete;
  scan.body = stream.subspan(kFrameLengthBytes, length);
  scan.frameBytes = kFrameLengthBytes + length;
  return scan;
}

std::optional<RequestFrame> decodeRequestBody(std::span<const std::uint8_t> body) {
  if (body.size() < kRequestIdBytes + kChannelLengthBytes) return std::nullopt;
  RequestFrame frame;
  frame.requestId = readLittleEndian(body, kRequestIdBytes);
  const std::size_t channelLength = readLittleEndian(body.subspan(kRequestIdBytes), kChannelLengthBytes);
  const auto rest = body.subspan(kRequestIdBytes + kChannelLengthBytes);
  if (channelLength > rest.size()) return std::nullopt;
  frame.channel.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(channelLength));
  frame.message.assign(rest.begin() + static_cast<std::ptrdiff_t>(channelLength), rest.end());
  return frame;
}

std::optional<ReplyFrame> decodeReplyBody(std::span<const std::uint8_t> body) {
  if (body.size() < kRequestIdBytes) return std::nullopt;
  ReplyFrame frame;
  frame.requestId = readLittleEndian(body, kRequestIdBytes);
  frame.reply.assign(body.begin() + kRequestIdBytes, body.end());
  return frame;
}

}  // namespace talven::platform::flutter
