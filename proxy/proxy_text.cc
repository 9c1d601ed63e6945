#include "proxy/proxy_text.h"

#include <limits>

#include "platform/utf8_validation.h"

namespace talven::proxy {

namespace {

bool isWhitespaceOrNewline(char32_t codePoint) {
  switch (codePoint) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return codePoint >= 0x2000 && codePoint <= 0x200A;
  }
}

// Where the last code point before `end` starts, or npos when the bytes
// before `end` do not end in a complete, valid sequence.
std::size_t startOfLastCodePoint(std::string_view bytes, std::size_t end) {
  std::size_t start = end;
  for (int stepped = 0; start > 0 && stepped < 4; ++stepped) {
    --start;
    if ((static_cast<unsigned char>(bytes[start]) & 0xC0) != 0x80) break;
  }
  char32_t ignored = 0;
  if (start == end || platform::decodeUtf8Sequence(bytes, start, ignored) != end - start) return std::string_view::npos;
  return start;
}

}  // namespace

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t codePoint = 0;
    const std::size_t length = platform::decodeUtf8Sequence(text, begin, codePoint);
    if (length == 0 || !isWhitespaceOrNewline(codePoint)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = startOfLastCodePoint(text, end);
    if (start == std::string_view::npos || start < begin) break;
    char32_t codePoint = 0;
    platform::decodeUtf8Sequence(text, start, codePoint);
    if (!isWhitespaceOrNewline(codePoint)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::optional<std::int64_t> decimalIntegerValue(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated negatively, so that the most negative value fits as well.
  std::int64_t value = 0;
  constexpr std::int64_t kLowest = std::numeric_limits<std::int64_t>::lowest();
  for (const char character : text) {
    if (character < '0' || character > '9') return std::nullopt;
    const int digit = character - '0';
    if (value < (kLowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    if (value == kLowest) return std::nullopt;
    value = -value;
  }
  return value;
}

}  // namespace talven::proxy
