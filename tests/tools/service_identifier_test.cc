// A store's service identifier: a proper name-based UUID of the store and the
// user's login name, and nothing of the machine.
#include "tools/desktop_networksetup/service_identifier.h"

#include <gtest/gtest.h>

#include <regex>

namespace talven::desktop_networksetup {
namespace {

TEST(ServiceIdentifierTest, NameBasedUuidMatchesTheKnownSha1Vector) {
  // The DNS name space and "python.org", as every version 5 implementation gives it.
  constexpr UuidBytes dnsSpace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                  0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(nameBasedUuid(dnsSpace, "python.org"), "886313E1-3B8A-5372-9B90-0C9AEE199E5D");
}

TEST(ServiceIdentifierTest, IdentifierDependsOnTheStoreAndTheUserOnly) {
  const std::string identifier = storeServiceIdentifier("gnome", "alice");
  EXPECT_TRUE(std::regex_match(identifier, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
      << identifier;
  EXPECT_EQ(identifier, storeServiceIdentifier("gnome", "alice"));
  EXPECT_NE(identifier, storeServiceIdentifier("gnome", "bob"));
  EXPECT_NE(identifier, storeServiceIdentifier("kde", "alice"));
  // Fixed for ever, since a snapshot saved by any earlier run names it; the
  // value is Python's uuid.uuid5 of the tool's name space and "gnome/alice".
  EXPECT_EQ(identifier, "BADC2AE1-4D96-5218-8566-47B8F4E8D4AF");
}

}  // namespace
}  // namespace talven::desktop_networksetup
