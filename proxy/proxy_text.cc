#include "proxy/proxy_text.h"

#include <limits>

namespace talven::proxy {

namespace {

// Decodes the code point that starts at `bytes[index]`; the number of bytes
// it takes, or 0 when the sequence there is not valid UTF-8.
std::size_t decodeCodePoint(std::string_view bytes, std::size_t index, char32_t& codePoint) {
  const auto byteAt = [&](std::size_t offset) { return static_cast<unsigned char>(bytes[index + offset]); };
  const unsigned char lead = byteAt(0);
  std::size_t length = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07, minimum = 0x10000;
  } else {
    return 0;
  }
  if (index + length > bytes.size()) return 0;
  for (std::size_t offset = 1; offset < length; ++offset) {
    const unsigned char continuation = byteAt(offset);
    if ((continuation & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (continuation & 0x3F);
  }
  if (codePoint < minimum || codePoint > 0x10FFFF) return 0;
  if (codePoint >= 0xD800 && codePoint <= 0xDFFF) return 0;
  return length;
}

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
  if (start == end || decodeCodePoint(bytes, start, ignored) != end - start) return std::string_view::npos;
  return start;
}

}  // namespace

std::string trimmingWhitespaceAndNewlines(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t codePoint = 0;
    const std::size_t length = decodeCodePoint(text, begin, codePoint);
    if (length == 0 || !isWhitespaceOrNewline(codePoint)) break;
    begin += length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t start = startOfLastCodePoint(text, end);
    if (start == std::string_view::npos || start < begin) break;
    char32_t codePoint = 0;
    decodeCodePoint(text, start, codePoint);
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
