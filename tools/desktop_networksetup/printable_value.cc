#include "tools/desktop_networksetup/printable_value.h"

#include "platform/utf8_validation.h"

namespace talven::desktop_networksetup {

namespace {

bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

void appendByteEscape(std::string& text, unsigned char byte) {
  constexpr char kDigits[] = "0123456789abcdef";
  text += "\\x";
  text.push_back(kDigits[byte >> 4]);
  text.push_back(kDigits[byte & 0xf]);
}

}  // namespace

std::string printableValue(std::string_view value) {
  bool plain = platform::isValidUtf8(value);
  for (const char character : value) plain = plain && !isControl(static_cast<unsigned char>(character));
  if (plain) return std::string(value);

  std::string text;
  for (std::size_t index = 0; index < value.size();) {
    char32_t codePoint = 0;
    const std::size_t length = platform::decodeUtf8Sequence(value, index, codePoint);
    const auto byte = static_cast<unsigned char>(value[index]);
    if (length == 0) {
      appendByteEscape(text, byte);
      ++index;
      continue;
    }
    if (byte == '\\') {
      text += "\\\\";
    } else if (byte == '\n') {
      text += "\\n";
    } else if (byte == '\r') {
      text += "\\r";
    } else if (byte == '\t') {
      text += "\\t";
    } else if (length == 1 && isControl(byte)) {
      appendByteEscape(text, byte);
    } else {
      text.append(value.substr(index, length));
    }
    index += length;
  }
  return text;
}

}  // namespace talven::desktop_networksetup
