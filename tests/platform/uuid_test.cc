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

}  // namespace
}  // namespace talven::platform
