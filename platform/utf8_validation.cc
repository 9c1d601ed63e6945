#include "platform/utf8_validation.h"

#include <cstdint>

namespace talven::platform {

std::size_t decodeUtf8Sequence(std::string_view bytes, std::size_t index, char32_t& codePoint) {
  const auto lead = static_cast<std::uint8_t>(bytes[index]);
  if (lead < 0x80) {
    codePoint = lead;
    return 1;
  }
  std::size_t length = 0;
  // The range of the first continuation byte is what excludes overlong
  // forms, surrogates and values above U+10FFFF.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  char32_t value = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (bytes.size() - index < length) return 0;
  for (std::size_t offset = 1; offset < length; ++offset) {
    const auto continuation = static_cast<std::uint8_t>(bytes[index + offset]);
    if (continuation < (offset == 1 ? low : 0x80) || continuation > (offset == 1 ? high : 0xBF)) return 0;
    value = (value << 6) | (continuation & 0x3F);
  }
  codePoint = value;
  return length;
}

bool isValidUtf8(std::string_view bytes) {
  std::size_t index = 0;
  char32_t ignored = 0;
  while (index < bytes.size()) {
    const std::size_t length = decodeUtf8Sequence(bytes, index, ignored);
    if (length == 0) return false;
    index += length;
  }
  return true;
}

}  // namespace talven::platform
