#include "platform/utf8_validation.h"

#include <cstdint>

namespace talven::platform {

bool isValidUtf8(std::string_view bytes) {
  std::size_t index = 0;
  while (index < bytes.size()) {
    const auto lead = static_cast<std::uint8_t>(bytes[index]);
    if (lead < 0x80) {
      ++index;
      continue;
    }
    std::size_t length = 0;
    // The range of the first continuation byte is what excludes overlong
    // forms, surrogates and values above U+10FFFF.
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (bytes.size() - index < length) return false;
    const auto second = static_cast<std::uint8_t>(bytes[index + 1]);
    if (second < low || second > high) return false;
    for (std::size_t offset = 2; offset < length; ++offset) {
      const auto continuation = static_cast<std::uint8_t>(bytes[index + offset]);
      if (continuation < 0x80 || continuation > 0xBF) return false;
    }
    index += length;
  }
  return true;
}

}  // namespace talven::platform
