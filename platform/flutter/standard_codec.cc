#include "platform/flutter/standard_codec.h"

#include "platform/utf8_validation.h"

#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>
#include <type_traits>

namespace talven::platform::flutter {

// Numbers travel in the machine's own byte order; both targets are little-endian.
static_assert(std::endian::native == std::endian::little);

namespace {

enum TypeByte : std::uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInteger = 5,  // legacy: read as its hexadecimal text, never written
  kFloat64 = 6,
  kString = 7,
  kUint8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

constexpr std::uint8_t kSuccessEnvelope = 0;
constexpr std::uint8_t kErrorEnvelope = 1;

// Sizes up to this value fit in their single byte; the next two byte values
// announce a 2-byte and a 4-byte size.
constexpr std::uint8_t kLargestOneByteSize = 253;
constexpr std::uint8_t kTwoByteSize = 254;
constexpr std::uint8_t kFourByteSize = 255;


// Appends to one buffer for the whole message, because alignment is measured
// from the message's first byte.
class Writer {
 public:
  Bytes take() { return std::move(bytes_); }

  void byte(std::uint8_t value) { bytes_.push_back(value); }

  template <typename Number>
  void number(Number value) {
    static_assert(std::is_arithmetic_v<Number>);
    const auto* raw = reinterpret_cast<const std::uint8_t*>(&value);
    bytes_.insert(bytes_.end(), raw, raw + sizeof value);
  }

  void size(std::size_t value) {
    if (value <= kLargestOneByteSize) {
      byte(static_cast<std::uint8_t>(value));
    } else if (value <= std::numeric_limits<std::uint16_t>::max()) {
      byte(kTwoByteSize);
      number(static_cast<std::uint16_t>(value));
    } else if (value <= std::numeric_limits<std::uint32_t>::max()) {
      byte(kFourByteSize);
      number(static_cast<std::uint32_t>(value));
    } else {
      // Cutting the size down would corrupt the message; no channel frame can
      // carry this much anyway, so treat it like a failed allocation.
      throw std::length_error("standard codec value too large to encode");
    }
  }

  void align(std::size_t alignment) {
    while (bytes_.size() % alignment != 0) bytes_.push_back(0);
  }

  template <typename Element>
  void typedList(std::uint8_t type, const std::vector<Element>& elements) {
    byte(type);
    size(elements.size());
    align(sizeof(Element));
    for (Element element : elements) number(element);
  }

  void string(std::string_view value) {
    byte(kString);
    size(value.size());
    bytes_.insert(bytes_.end(), value.begin(), value.end());
  }

  void value(const EncodableValue& value) {
    std::visit([this](const auto& held) { write(held); },
               static_cast<const EncodableVariant&>(value));
  }

 private:
  void write(std::monostate) { byte(kNull); }
  void write(bool value) { byte(value ? kTrue : kFalse); }
  void write(std::int32_t value) {
    byte(kInt32);
    number(value);
  }
  void write(std::int64_t value) {
    byte(kInt64);
    number(value);
  }
  void write(double value) {
    byte(kFloat64);
    align(sizeof value);
    number(value);
  }
  void write(const std::string& value) { string(value); }
  void write(const std::vector<std::uint8_t>& value) { typedList(kUint8List, value); }
  void write(const std::vector<std::int32_t>& value) { typedList(kInt32List, value); }
  void write(const std::vector<std::int64_t>& value) { typedList(kInt64List, value); }
  void write(const std::vector<double>& value) { typedList(kFloat64List, value); }
  void write(const std::vector<float>& value) { typedList(kFloat32List, value); }
  void write(const EncodableList& list) {
    byte(kList);
    size(list.size());
    for (const EncodableValue& element : list) value(element);
  }
  void write(const EncodableMap& map) {
    byte(kMap);
    size(map.size());
    for (const auto& [key, element] : map) {
      value(key);
      value(element);
    }
  }

  Bytes bytes_;
};

// Reads values from one message. Every step checks what is left before it
// reads or reserves, so a hostile message can only fail.
class Reader {
 public:
  explicit Reader(const Bytes& bytes) : bytes_(bytes) {}

  bool atEnd() const { return position_ == bytes_.size(); }

  std::optional<std::uint8_t> byte() {
    if (remaining() < 1) return std::nullopt;
    return bytes_[position_++];
  }

  // `depth` counts the lists and maps that enclose the value.
  std::optional<EncodableValue> value(int depth = 0) {
    const std::optional<std::uint8_t> type = byte();
    if (!type) return std::nullopt;
    switch (*type) {
      case kNull:
        return EncodableValue();
      case kTrue:
        return EncodableValue(true);
      case kFalse:
        return EncodableValue(false);
      case kInt32:
        return wrap(number<std::int32_t>());
      case kInt64:
        return wrap(number<std::int64_t>());
      case kFloat64:
        if (!skipPadding(sizeof(double))) return std::nullopt;
        return wrap(number<double>());
      case kLargeInteger:
      case kString:
        return wrap(text());
      case kUint8List:
        return wrap(typedList<std::uint8_t>());
      case kInt32List:
        return wrap(typedList<std::int32_t>());
      case kInt64List:
        return wrap(typedList<std::int64_t>());
      case kFloat64List:
        return wrap(typedList<double>());
      case kFloat32List:
        return wrap(typedList<float>());
      case kList:
        if (depth >= kMaximumDecodingDepth) return std::nullopt;
        return wrap(list(depth + 1));
      case kMap:
        if (depth >= kMaximumDecodingDepth) return std::nullopt;
        return wrap(map(depth + 1));
      default:
        return std::nullopt;
    }
  }

 private:
  template <typename T>
  static std::optional<EncodableValue> wrap(std::optional<T> value) {
    if (!value) return std::nullopt;
    return EncodableValue(std::move(*value));
  }

  std::size_t remaining() const { return bytes_.size() - position_; }

  template <typename Number>
  std::optional<Number> number() {
    if (remaining() < sizeof(Number)) return std::nullopt;
    Number value;
    std::memcpy(&value, bytes_.data() + position_, sizeof value);
    position_ += sizeof value;
    return value;
  }

  std::optional<std::size_t> size() {
    const std::optional<std::uint8_t> first = byte();
    if (!first) return std::nullopt;
    if (*first <= kLargestOneByteSize) return *first;
    if (*first == kTwoByteSize) {
      const auto value = number<std::uint16_t>();
      if (!value) return std::nullopt;
      return *value;
    }
    const auto value = number<std::uint32_t>();
    if (!value) return std::nullopt;
    return *value;
  }

  // Writers fill the gap with zeros; readers only step over it.
  bool skipPadding(std::size_t alignment) {
    const std::size_t padding = (alignment - position_ % alignment) % alignment;
    if (remaining() < padding) return false;
    position_ += padding;
    return true;
  }

  std::optional<std::string> text() {
    const std::optional<std::size_t> length = size();
    if (!length || *length > remaining()) return std::nullopt;
    const std::string_view value(reinterpret_cast<const char*>(bytes_.data() + position_),
                                 *length);
    if (!isValidUtf8(value)) return std::nullopt;
    position_ += *length;
    return std::string(value);
  }

  template <typename Element>
  std::optional<std::vector<Element>> typedList() {
    const std::optional<std::size_t> count = size();
    if (!count || !skipPadding(sizeof(Element))) return std::nullopt;
    // A count is at most 2^32 - 1, so the product cannot overflow.
    if (*count * sizeof(Element) > remaining()) return std::nullopt;
    std::vector<Element> elements(*count);
    if (!elements.empty()) {
      std::memcpy(elements.data(), bytes_.data() + position_, *count * sizeof(Element));
      position_ += *count * sizeof(Element);
    }
    return elements;
  }

  std::optional<EncodableList> list(int depth) {
    const std::optional<std::size_t> count = size();
    // Every element takes at least its type byte.
    if (!count || *count > remaining()) return std::nullopt;
    EncodableList elements;
    elements.reserve(*count);
    for (std::size_t index = 0; index < *count; ++index) {
      std::optional<EncodableValue> element = value(depth);
      if (!element) return std::nullopt;
      elements.push_back(std::move(*element));
    }
    return elements;
  }

  std::optional<EncodableMap> map(int depth) {
    // Nothing is reserved here, so a count past the end just runs out of bytes.
    const std::optional<std::size_t> count = size();
    if (!count) return std::nullopt;
    EncodableMap pairs;
    for (std::size_t index = 0; index < *count; ++index) {
      std::optional<EncodableValue> key = value(depth);
      if (!key) return std::nullopt;
      std::optional<EncodableValue> element = value(depth);
      if (!element) return std::nullopt;
      pairs.insert_or_assign(std::move(*key), std::move(*element));
    }
    return pairs;
  }

  const Bytes& bytes_;
  std::size_t position_ = 0;
};

}  // namespace

Bytes encodeValue(const EncodableValue& value) {
  Writer writer;
  writer.value(value);
  return writer.take();
}

std::optional<EncodableValue> decodeValue(const Bytes& bytes) {
  Reader reader(bytes);
  std::optional<EncodableValue> value = reader.value();
  if (!value || !reader.atEnd()) return std::nullopt;
  return value;
}

Bytes encodeMethodCall(const MethodCall& call) {
  Writer writer;
  writer.string(call.method);
  writer.value(call.arguments);
  return writer.take();
}

std::optional<MethodCall> decodeMethodCall(const Bytes& bytes) {
  Reader reader(bytes);
  std::optional<EncodableValue> method = reader.value();
  if (!method || !method->holds<std::string>()) return std::nullopt;
  std::optional<EncodableValue> arguments = reader.value();
  if (!arguments || !reader.atEnd()) return std::nullopt;
  return MethodCall{method->as<std::string>(), std::move(*arguments)};
}

Bytes encodeSuccessEnvelope(const EncodableValue& result) {
  Writer writer;
  writer.byte(kSuccessEnvelope);
  writer.value(result);
  return writer.take();
}

Bytes encodeErrorEnvelope(const std::string& code, const std::optional<std::string>& message,
                          const EncodableValue& details) {
  Writer writer;
  writer.byte(kErrorEnvelope);
  writer.string(code);
  if (message) {
    writer.string(*message);
  } else {
    writer.value(EncodableValue());
  }
  writer.value(details);
  return writer.take();
}

std::optional<MethodReply> decodeEnvelope(const Bytes& bytes) {
  Reader reader(bytes);
  const std::optional<std::uint8_t> kind = reader.byte();
  if (!kind) return std::nullopt;
  MethodReply reply;
  if (*kind == kSuccessEnvelope) {
    std::optional<EncodableValue> result = reader.value();
    if (!result || !reader.atEnd()) return std::nullopt;
    reply.result = std::move(*result);
    return reply;
  }
  if (*kind != kErrorEnvelope) return std::nullopt;
  std::optional<EncodableValue> code = reader.value();
  if (!code || !code->holds<std::string>()) return std::nullopt;
  std::optional<EncodableValue> message = reader.value();
  if (!message || !(message->isNull() || message->holds<std::string>())) return std::nullopt;
  std::optional<EncodableValue> details = reader.value();
  if (!details) return std::nullopt;
  if (!reader.atEnd()) {
    // A stack trace from the user interface side: checked, then dropped.
    std::optional<EncodableValue> stackTrace = reader.value();
    if (!stackTrace || !(stackTrace->isNull() || stackTrace->holds<std::string>()) ||
        !reader.atEnd()) {
      return std::nullopt;
    }
  }
  reply.isError = true;
  reply.errorCode = code->as<std::string>();
  reply.errorMessage = std::move(*message);
  reply.errorDetails = std::move(*details);
  return reply;
}

}  // namespace talven::platform::flutter
