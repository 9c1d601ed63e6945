// The text rules that the proxy restoration applies to snapshot fields and to
// the network settings tool's output, decoded by the one decoder of
// platform/utf8_validation.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace talven::proxy {

// Removes Unicode whitespace and line separators from both ends: ASCII space,
// tab, CR, LF, VT, FF, and U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000. Bytes that are not valid UTF-8 are kept as
// they are, so a malformed name never trims to something it was not.
std::string trimmingWhitespaceAndNewlines(std::string_view text);

// An optional "+" or "-" followed by decimal digits only; none for anything
// else, including an empty text and a value outside 64 bits.
std::optional<std::int64_t> decimalIntegerValue(std::string_view text);

}  // namespace talven::proxy
