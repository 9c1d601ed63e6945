#include "platform/utf8_validation.h"

#include <gtest/gtest.h>

#include <string>

namespace talven::platform {
namespace {

TEST(Utf8Validation, AcceptsWellFormedTextAndRefusesEveryMalformedSequence) {
  const struct {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"empty", "", true},
      {"ascii with NUL", std::string("a\0b", 3), true},
      {"two bytes", "\xC3\xA9", true},
      {"three bytes", "\xE2\x82\xAC", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"largest code point", "\xF4\x8F\xBF\xBF", true},
      {"last before surrogates", "\xED\x9F\xBF", true},
      {"first after surrogates", "\xEE\x80\x80", true},
      {"lone continuation", "\x80", false},
      {"overlong two bytes", "\xC0\x80", false},
      {"overlong C1", "\xC1\xBF", false},
      {"overlong three bytes", "\xE0\x80\x80", false},
      {"overlong four bytes", "\xF0\x80\x80\x80", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"F5 lead", "\xF5\x80\x80\x80", false},
      {"FF", "\xFF", false},
      {"cut at the end", "ok\xE2\x82", false},
      {"missing continuation", "\xE2\x28\xA1", false},
      {"continuation after the sequence", "\xC3\xA9\xA9", false},
  };
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(isValidUtf8(testCase.bytes), testCase.valid);
  }
}

}  // namespace
}  // namespace talven::platform
