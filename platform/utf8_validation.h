// The one UTF-8 decoder of the host: the rules by which bytes are text.
#pragma once

#include <cstddef>
#include <string_view>

namespace talven::platform {

// Decodes the sequence that starts at `bytes[index]` (which must be in
// range): its length in bytes, 1 to 4, with its code point in `codePoint`,
// or 0 when no well-formed sequence starts there (an overlong form, a
// surrogate, a value above U+10FFFF, a stray or missing continuation byte).
std::size_t decodeUtf8Sequence(std::string_view bytes, std::size_t index, char32_t& codePoint);

// True when `bytes` is well-formed UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF, no sequence cut short at the end.
bool isValidUtf8(std::string_view bytes);

}  // namespace talven::platform
