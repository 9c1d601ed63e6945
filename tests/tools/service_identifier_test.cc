// The desktop proxy service's identifier: a proper name-based UUID, stable for
// one user on one machine and different for another user or machine.
#include "tools/gnome_networksetup/service_identifier.h"

#include <gtest/gtest.h>

#include "tests/support/test_support.h"

namespace talven::gnome_networksetup {
namespace {

constexpr char kMachine[] = "3d1219c7c4c5404aaa1f6d2a48adfda4";

TEST(ServiceIdentifierTest, NameBasedUuidMatchesTheKnownSha1Vector) {
  // The DNS name space and "python.org", as every version 5 implementation gives it.
  constexpr UuidBytes dnsSpace = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                  0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
  EXPECT_EQ(nameBasedUuid(dnsSpace, "python.org"), "886313E1-3B8A-5372-9B90-0C9AEE199E5D");
}

TEST(ServiceIdentifierTest, IdentifierDependsOnMachineAndUserOnly) {
  const std::string identifier = desktopProxyServiceIdentifier(kMachine, 1000);
  EXPECT_EQ(identifier, desktopProxyServiceIdentifier(kMachine, 1000));
  EXPECT_NE(identifier, desktopProxyServiceIdentifier(kMachine, 1001));
  EXPECT_NE(identifier, desktopProxyServiceIdentifier("3d1219c7c4c5404aaa1f6d2a48adfda5", 1000));
  EXPECT_EQ(identifier.find(kMachine), std::string::npos) << "the machine identifier is not given away";
}

TEST(ServiceIdentifierTest, OnlyAWellFormedMachineIdentifierCounts) {
  const struct {
    const char* contents;
    bool usable;
  } cases[] = {
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n", true},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4", true},
      {"", false},
      {"\n", false},
      {"uninitialized\n", false},
      {"3d1219c7c4c5404aaa1f6d2a48adfda\n", false},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4a\n", false},
      {"3D1219C7C4C5404AAA1F6D2A48ADFDA4\n", false},
      {"3d1219c7c4c5404aaa1f6d2a48adfdag\n", false},
      {"3d1219c7c4c5404aaa1f6d2a48adfda4\n\n", false},
  };
  for (const auto& entry : cases) {
    const auto identifier = machineIdentifierFromFileContents(entry.contents);
    EXPECT_EQ(identifier.has_value(), entry.usable) << '"' << entry.contents << '"';
    if (identifier) {
      EXPECT_EQ(*identifier, kMachine);
    }
  }
}

TEST(ServiceIdentifierTest, MachineIdentifierFallsBackToTheNextFile) {
  testing::TemporaryDirectory directory;
  testing::writeFile(directory.file("empty"), "");
  testing::writeFile(directory.file("second"), std::string(kMachine) + "\n");
  testing::writeFile(directory.file("third"), "ffffffffffffffffffffffffffffffff\n");
  EXPECT_EQ(readMachineIdentifier({directory.file("missing"), directory.file("empty"), directory.file("second"),
                                   directory.file("third")}),
            kMachine);
  EXPECT_EQ(readMachineIdentifier({directory.file("missing"), directory.path(), directory.file("empty")}),
            std::nullopt)
      << "a missing file, a directory and an empty file give none";
}

}  // namespace
}  // namespace talven::gnome_networksetup
