#include "proxy/proxy_text.h"

#include <gtest/gtest.h>

namespace talven::proxy {
namespace {

TEST(TrimmingWhitespaceAndNewlines, RemovesEveryUnicodeSpaceAndLineSeparatorAtBothEndsOnly) {
  const struct {
    std::string input;
    std::string expected;
  } cases[] = {
      {" \t\r\n\v\fWi-Fi \t\r\n\v\f", "Wi-Fi"},
      {"\xC2\x85" "a\xC2\xA0", "a"},                     // U+0085, U+00A0
      {"\xE1\x9A\x80" "a\xE2\x80\x80", "a"},             // U+1680, U+2000
      {"\xE2\x80\x8A" "a\xE2\x80\xA8", "a"},             // U+200A, U+2028
      {"\xE2\x80\xA9" "a\xE2\x80\xAF", "a"},             // U+2029, U+202F
      {"\xE2\x81\x9F" "a\xE3\x80\x80", "a"},             // U+205F, U+3000
      {"USB 10/100 LAN", "USB 10/100 LAN"},              // inner blanks stay
      {"\xE2\x80\x8B" "a\xE2\x80\x8B", "\xE2\x80\x8B" "a\xE2\x80\x8B"},  // U+200B is not a space
      {"\xE2\x80\x8C" "a", "\xE2\x80\x8C" "a"},                          // nor U+200C
      {" \xC3\xA9 ", "\xC3\xA9"},                                        // a two-byte letter at the edge
      {" \xE3\x80\x80 ", ""},
      {"", ""},
      {" \xFF ", "\xFF"},          // a stray byte is kept, its blanks go
      {"\x80 ", "\x80"},           // a lone continuation byte is not eaten backwards
      {"\xE2\x80 ", "\xE2\x80"},   // nor a truncated sequence
      {" \xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},  // a four-byte character at the edge
      {"\xE0\x80\xA0" "a", "\xE0\x80\xA0" "a"},        // an overlong space is no space
      {"\xC0\xA0" "a", "\xC0\xA0" "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmingWhitespaceAndNewlines(c.input), c.expected) << c.input;
}

TEST(DecimalIntegerValue, TakesAnOptionalSignAndDigitsOnly) {
  const struct {
    const char* text;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {"7890", 7890},
      {"+80", 80},
      {"-1", -1},
      {"0080", 80},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {" 80", std::nullopt},
      {"80 ", std::nullopt},
      {"8a", std::nullopt},
      {"0x50", std::nullopt},
      {"+-1", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decimalIntegerValue(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace talven::proxy
