#include "channel/core_process_methods.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace talven::channel {
namespace {

using platform::flutter::EncodableMap;
using platform::flutter::EncodableValue;

const EncodableMap& mapOf(const EncodableValue& value) {
  const auto* map = value.getIf<EncodableMap>();
  EXPECT_NE(map, nullptr);
  static const EncodableMap empty;
  return map ? *map : empty;
}

TEST(StatusReply, HasBothTextsAlwaysAndTheExitCodeOnlyOnceEnded) {
  const EncodableMap running = mapOf(encodeStatusReply(core::CoreProcessStatus{true, std::nullopt, "", ""}));
  EXPECT_EQ(running.size(), 3u);
  EXPECT_EQ(running.at(EncodableValue("isRunning")), EncodableValue(true));
  EXPECT_EQ(running.at(EncodableValue("standardOutput")), EncodableValue(std::string()));
  EXPECT_EQ(running.at(EncodableValue("standardError")), EncodableValue(std::string()));
  EXPECT_EQ(running.count(EncodableValue("exitCode")), 0u);

  for (const std::int32_t code : {0, 3, 15, -1}) {
    const EncodableMap map = mapOf(encodeStatusReply(core::CoreProcessStatus{false, code, "out", "err"}));
    ASSERT_EQ(map.count(EncodableValue("exitCode")), 1u);
    const EncodableValue& exitCode = map.at(EncodableValue("exitCode"));
    ASSERT_TRUE(exitCode.isInteger());
    EXPECT_EQ(exitCode.integerValue(), code);
    EXPECT_EQ(map.at(EncodableValue("isRunning")), EncodableValue(false));
    EXPECT_EQ(map.at(EncodableValue("standardOutput")), EncodableValue("out"));
    EXPECT_EQ(map.at(EncodableValue("standardError")), EncodableValue("err"));
  }
}

TEST(StatusReply, NoMatchingCoreIsNull) { EXPECT_TRUE(encodeStatusReply(std::nullopt).isNull()); }

// What a client sends is what the host's checks read: the keys of each shape
// and nothing more.
TEST(Arguments, EachShapeSendsItsOwnEntriesOnly) {
  const CoreProcessArguments arguments{.token = "T", .directory = "/run/x", .expectedContents = "1 2\n"};
  EXPECT_TRUE(encodeArguments(ArgumentShape::none, arguments).isNull());
  EXPECT_EQ(encodeArguments(ArgumentShape::token, arguments),
            EncodableValue(EncodableMap{{EncodableValue("token"), EncodableValue("T")}}));
  EXPECT_EQ(encodeArguments(ArgumentShape::directory, arguments),
            EncodableValue(EncodableMap{{EncodableValue("directory"), EncodableValue("/run/x")}}));
  EXPECT_EQ(encodeArguments(ArgumentShape::directoryAndRecord, arguments),
            EncodableValue(EncodableMap{{EncodableValue("directory"), EncodableValue("/run/x")},
                                        {EncodableValue("expectedContents"), EncodableValue("1 2\n")}}));
}

TEST(Methods, AreFoundByTheirNamesOnly) {
  for (const auto& row : kCoreProcessMethods) {
    ASSERT_EQ(findCoreProcessMethod(row.name), &row) << row.name;
    EXPECT_EQ(&coreProcessMethod(row.method), &row) << row.name;
  }
  for (const char* unknown : {"", "launchownedcore", "launchOwnedCore ", "ping"}) {
    EXPECT_EQ(findCoreProcessMethod(unknown), nullptr) << unknown;
  }
}

}  // namespace
}  // namespace talven::channel
