#include "platform/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace talven::platform {
namespace {

// Tokens and temporary names rely on this form and on never repeating.
TEST(MakeUuidString, IsAFreshUpperCaseVersionFourUuid) {
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) {
    const std::string uuid = makeUuidString();
    ASSERT_TRUE(std::regex_match(uuid, form)) << uuid;
    ASSERT_TRUE(seen.insert(uuid).second) << uuid;
  }
}

// The version and variant bits are forced whatever the bytes held, and every
// other bit shows through in its place.
TEST(UuidText, MarksVersionAndVariantAndKeepsEveryOtherBit) {
  struct Case {
    UuidBytes bytes;
    std::uint8_t version;
    const char* text;
  };
  const Case cases[] = {
      {{}, 4, "00000000-0000-4000-8000-000000000000"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
       5,
       "FFFFFFFF-FFFF-5FFF-BFFF-FFFFFFFFFFFF"},
      {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x48, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0xAE, 0xF0},
       4,
       "00010203-0405-4607-8809-0A0B0C0DAEF0"},
      {{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0xC1, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF},
       4,
       "12345678-9ABC-4EF0-8123-456789ABCDEF"},
  };
  for (const auto& testCase : cases) EXPECT_EQ(uuidText(testCase.bytes, testCase.version), testCase.text);
}

}  // namespace
}  // namespace talven::platform
