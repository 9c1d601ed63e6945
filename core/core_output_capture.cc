#include "core/core_output_capture.h"

#include <algorithm>

namespace talven::core {

namespace {

bool isContinuationByte(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// How many bytes a sequence that starts with `byte` needs; 0 when `byte`
// cannot start a multi-byte sequence.
std::size_t sequenceLength(std::uint8_t byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return 2;
  if (byte >= 0xE0 && byte <= 0xEF) return 3;
  if (byte >= 0xF0 && byte <= 0xF4) return 4;
  return 0;
}

// The range a sequence's second byte must fall in; the rest are 0x80..0xBF.
// The narrowed ranges refuse overlong forms, surrogates and values past
// U+10FFFF.
std::pair<std::uint8_t, std::uint8_t> secondByteRange(std::uint8_t lead) {
  switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
  }
}

void appendReplacementCharacter(std::string& text) { text += "\xEF\xBF\xBD"; }

// Decodes with one U+FFFD for each maximal ill-formed subpart, so a truncated
// character costs one replacement and the byte that broke it is read anew.
std::string decodeReplacingInvalid(const std::uint8_t* bytes, std::size_t count) {
  std::string text;
  text.reserve(count);
  std::size_t index = 0;
  while (index < count) {
    const std::uint8_t lead = bytes[index];
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++index;
      continue;
    }
    const std::size_t length = sequenceLength(lead);
    if (length == 0) {
      appendReplacementCharacter(text);
      ++index;
      continue;
    }
    std::size_t valid = 1;
    while (valid < length && index + valid < count) {
      const std::uint8_t byte = bytes[index + valid];
      const auto [low, high] = valid == 1 ? secondByteRange(lead) : std::pair<std::uint8_t, std::uint8_t>{0x80, 0xBF};
      if (byte < low || byte > high) break;
      ++valid;
    }
    if (valid == length) {
      text.append(reinterpret_cast<const char*>(bytes + index), length);
    } else {
      appendReplacementCharacter(text);
    }
    index += valid;
  }
  return text;
}

}  // namespace

platform::ErrorOr<std::shared_ptr<CoreOutputCapture>> CoreOutputCapture::create() {
  std::shared_ptr<CoreOutputCapture> capture(new CoreOutputCapture);
  for (auto* pipe : {&capture->standardOutputPipe_, &capture->standardErrorPipe_}) {
    auto created = platform::Pipe::create();
    if (!created) return platform::ErrorOr<std::shared_ptr<CoreOutputCapture>>::failure(created.error());
    *pipe = std::move(*created);
  }
  capture->installHandlers();
  return capture;
}

// The pipes close their own descriptors when they go.
CoreOutputCapture::~CoreOutputCapture() = default;

void CoreOutputCapture::installHandlers() {
  const std::weak_ptr<CoreOutputCapture> weakCapture = weak_from_this();
  auto install = [&](const std::shared_ptr<platform::Pipe>& pipe, platform::Bytes CoreOutputCapture::*buffer) {
    const std::weak_ptr<platform::Pipe> weakPipe = pipe;
    pipe->setReadabilityHandler([weakCapture, weakPipe, buffer](const std::uint8_t* bytes, std::size_t count) {
      if (count == 0) {
        if (const auto endedPipe = weakPipe.lock()) endedPipe->clearReadabilityHandler();
        return;
      }
      const auto capture = weakCapture.lock();
      if (!capture) return;
      std::lock_guard lock(capture->lock_);
      append(bytes, count, (*capture).*buffer);
    });
  };
  install(standardOutputPipe_, &CoreOutputCapture::standardOutputData_);
  install(standardErrorPipe_, &CoreOutputCapture::standardErrorData_);
}

void CoreOutputCapture::closeAfterExit() {
  standardOutputPipe_->clearReadabilityHandler();
  standardErrorPipe_->clearReadabilityHandler();
  standardOutputPipe_->closeReadingEnd();
  standardErrorPipe_->closeReadingEnd();
}

CoreOutputCapture::TakenOutput CoreOutputCapture::takeOutput(bool flushIncomplete) {
  std::lock_guard lock(lock_);
  TakenOutput taken;
  taken.standardOutput = decodeAvailableUTF8(standardOutputData_, flushIncomplete);
  taken.standardError = decodeAvailableUTF8(standardErrorData_, flushIncomplete);
  return taken;
}

// The result is that of appending the chunk, keeping the last
// `maximumBufferedBytes` and then dropping leading continuation bytes; it is
// computed on the joined bytes in place, so a flood of large chunks costs one
// copy each rather than a grow, a shift and another shift.
void CoreOutputCapture::append(const std::uint8_t* bytes, std::size_t count, platform::Bytes& buffer) {
  const std::size_t kept = buffer.size();
  const std::size_t total = kept + count;
  if (total <= maximumBufferedBytes) {
    buffer.insert(buffer.end(), bytes, bytes + count);
    return;
  }
  auto byteAt = [&](std::size_t position) { return position < kept ? buffer[position] : bytes[position - kept]; };
  std::size_t start = total - maximumBufferedBytes;
  while (start < total && isContinuationByte(byteAt(start))) ++start;
  if (start >= kept) {
    buffer.assign(bytes + (start - kept), bytes + count);
  } else {
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(start));
    buffer.insert(buffer.end(), bytes, bytes + count);
  }
}

std::size_t CoreOutputCapture::completeUTF8PrefixLength(const platform::Bytes& buffer) {
  const std::size_t length = buffer.size();
  if (length == 0) return 0;
  std::size_t position = length - 1;
  std::size_t steps = 0;
  while (isContinuationByte(buffer[position]) && steps < 3) {
    if (position == 0) return length;
    --position;
    ++steps;
  }
  const std::size_t needed = sequenceLength(buffer[position]);
  if (needed == 0) return length;
  return length - position < needed ? position : length;
}

std::string CoreOutputCapture::decodeAvailableUTF8(platform::Bytes& buffer, bool flushIncomplete) {
  if (buffer.empty()) return {};
  const std::size_t taken = flushIncomplete ? buffer.size() : completeUTF8PrefixLength(buffer);
  if (taken == 0) return {};
  std::string text = decodeReplacingInvalid(buffer.data(), taken);
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(taken));
  return text;
}

CoreProcessStatus NativeOwnedCoreProcess::takeStatus() const {
  CoreProcessStatus status;
  status.isRunning = process->isRunning();
  auto taken = outputCapture->takeOutput(!status.isRunning);
  status.standardOutput = std::move(taken.standardOutput);
  status.standardError = std::move(taken.standardError);
  if (!status.isRunning) status.exitCode = process->terminationStatus();
  return status;
}

}  // namespace talven::core
