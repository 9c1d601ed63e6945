#include "proxy/saved_proxy_state.h"

#include <gtest/gtest.h>

#include <variant>

#include "proxy/proxy_restore_log.h"

namespace talven::proxy {
namespace {

const std::string kOff = R"({"enabled":false,"server":"","port":0})";
const std::string kOn = R"({"enabled":true,"server":"192.0.2.7","port":3128})";

std::string serviceEntry(const std::string& web = kOff, const std::string& secureWeb = kOff,
                         const std::string& socks = kOff) {
  return R"({"web":)" + web + R"(,"secureWeb":)" + secureWeb + R"(,"socks":)" + socks + "}";
}

// A snapshot with the ownership proof followed by `rest` (which starts with
// a comma when it is not empty).
std::string snapshot(const std::string& rest, const std::string& host = R"("127.0.0.1")",
                     const std::string& port = "7890") {
  return R"({"_ownedProxyHost":)" + host + R"(,"_ownedProxyPort":)" + port + rest + "}";
}

const std::string kWiFi = R"(,"Wi-Fi":)" + serviceEntry();

const SavedProxyState* stateOf(const ValidatedSavedProxyState& validated) {
  return std::get_if<SavedProxyState>(&validated);
}

// The line the restore's callers write for a refused snapshot.
std::optional<std::string> lineOf(const ValidatedSavedProxyState& validated) {
  const auto* problem = std::get_if<SavedProxyStateProblem>(&validated);
  return problem ? savedProxyStateProblemLine(*problem) : std::nullopt;
}

constexpr const char kValid[] = "";  // the row passes every rule
constexpr const char kNoLine[] = "(no line)";
constexpr const char kParseFailure[] = "[AppDelegate] Proxy restore failed: ";
constexpr const char kNoProof[] = "[AppDelegate] Proxy restore state has no ownership proof; preserving it";
constexpr const char kOwnership[] = "[AppDelegate] Proxy restore ownership metadata is invalid; preserving it";
constexpr const char kOwnerPid[] = "[AppDelegate] Proxy restore owner PID metadata is invalid; preserving it";
constexpr const char kServices[] = "[AppDelegate] Proxy restore service snapshot is invalid; preserving it";
constexpr const char kIdentities[] =
    "[AppDelegate] Stable network-service identity snapshot is invalid; preserving it";

TEST(ValidateSavedProxyState, EachRuleInItsOrderWithItsLogLine) {
  const struct {
    std::string text;
    const char* outcome;
  } cases[] = {
      {snapshot(kWiFi), kValid},
      // Parsing: the description of the parser's error follows the prefix.
      {"{", kParseFailure},
      {"", kParseFailure},
      {R"("just text")", kParseFailure},
      {"42", kParseFailure},
      {"true", kParseFailure},
      {snapshot(kWiFi) + "x", kParseFailure},
      {"{\"_ownedProxyHost\":\"\xFF\"}", kParseFailure},
      {"[" + snapshot(kWiFi) + "]", kNoLine},
      {"[]", kNoLine},
      // Ownership proof.
      {"{}", kNoProof},
      {R"({"Wi-Fi":)" + serviceEntry() + "}", kNoProof},
      {snapshot(kWiFi, "7"), kNoProof},
      {snapshot(kWiFi, "null"), kNoProof},
      {snapshot(kWiFi, R"(["127.0.0.1"])"), kNoProof},
      // Ownership metadata.
      {snapshot(kWiFi, R"(" \n\t")"), kOwnership},
      {snapshot(kWiFi, R"("\u3000")"), kOwnership},
      {R"({"_ownedProxyHost":"127.0.0.1")" + kWiFi + "}", kOwnership},
      {snapshot(kWiFi, R"("127.0.0.1")", "true"), kOwnership},
      {snapshot(kWiFi, R"("127.0.0.1")", "0"), kOwnership},
      {snapshot(kWiFi, R"("127.0.0.1")", "65536"), kOwnership},
      {snapshot(kWiFi, R"("127.0.0.1")", "-7890"), kOwnership},
      {snapshot(kWiFi, R"("127.0.0.1")", "7890.5"), kOwnership},
      {snapshot(kWiFi, R"("127.0.0.1")", R"("7890")"), kOwnership},
      {snapshot(kWiFi, R"("127.0.0.1")", "null"), kOwnership},
      {snapshot(kWiFi, R"("127.0.0.1")", "1e300"), kOwnership},
      {snapshot(kWiFi, R"("127.0.0.1")", "18446744073709551616"), kOwnership},
      {snapshot(kWiFi, R"("127.0.0.1")", "7890.0"), kValid},
      {snapshot(kWiFi, R"("127.0.0.1")", "1"), kValid},
      {snapshot(kWiFi, R"("127.0.0.1")", "65535"), kValid},
      {snapshot(kWiFi, R"("127.0.0.1")", "7.89e3"), kValid},
      // Owner PID.
      {snapshot(R"(,"_ownerPid":1)" + kWiFi), kOwnerPid},
      {snapshot(R"(,"_ownerPid":0)" + kWiFi), kOwnerPid},
      {snapshot(R"(,"_ownerPid":true)" + kWiFi), kOwnerPid},
      {snapshot(R"(,"_ownerPid":2.5)" + kWiFi), kOwnerPid},
      {snapshot(R"(,"_ownerPid":"4242")" + kWiFi), kOwnerPid},
      {snapshot(R"(,"_ownerPid":null)" + kWiFi), kOwnerPid},
      {snapshot(R"(,"_ownerPid":2)" + kWiFi), kValid},
      {snapshot(R"(,"_ownerPid":4242.0)" + kWiFi), kValid},
      // Services.
      {snapshot(""), kServices},
      {snapshot(R"(,"Wi-Fi":{})"), kServices},
      {snapshot(R"(,"Wi-Fi":null)"), kServices},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry() + R"(,"Ethernet":"off")"), kServices},
      {snapshot(R"(,"Wi-Fi":{"web":)" + kOff + R"(,"secureWeb":)" + kOff + "}"), kServices},
      {snapshot(R"(,"Wi-Fi":{"web":)" + kOff + R"(,"secureWeb":)" + kOff + R"(,"socks":)" + kOff +
                R"(,"ftp":)" + kOff + "}"),
       kServices},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry(R"({"enabled":false,"server":"","port":0,"user":"x"})")),
       kServices},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry(R"({"enabled":false,"server":""})")), kServices},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry(R"({"enabled":true,"server":"  ","port":3128})")), kServices},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry(R"({"enabled":true,"server":"192.0.2.7","port":0})")), kServices},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry(R"({"enabled":1,"server":"192.0.2.7","port":3128})")), kServices},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry(R"({"enabled":false,"server":null,"port":0})")), kServices},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry(R"({"enabled":false,"server":"","port":-1})")), kServices},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry(R"({"enabled":false,"server":"","port":65536})")), kServices},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry(R"({"enabled":false,"server":"","port":80.5})")), kServices},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry(R"({"enabled":false,"server":"","port":false})")), kServices},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry(kOff, kOff, R"({"enabled":true,"server":"h","port":"1080"})")),
       kServices},
      {snapshot(R"(,"_future":1)" + kWiFi), kServices},  // every other key is a service
      // A NUL would cut the argument short on its way to the tool.
      {snapshot(R"(,"Wi-Fi\u0000Work":)" + serviceEntry()), kServices},
      {snapshot(R"(,"\u0000":)" + serviceEntry()), kServices},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry(R"({"enabled":true,"server":"corp.example\u0000.evil","port":1})")),
       kServices},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry(kOff, kOff, R"({"enabled":false,"server":"\u0000","port":0})")),
       kServices},
      {snapshot(R"(,"Wi-Fi\u0001":)" + serviceEntry()), kValid},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry(kOn, R"({"enabled":false,"server":"kept","port":8443})")), kValid},
      {snapshot(R"(,"Wi-Fi":)" + serviceEntry(R"({"enabled":true,"server":"h","port":80.0})")), kValid},
      // Identities: a map with no service is no snapshot; a complete service
      // entry under the key is a legacy service of that name.
      {snapshot(R"(,"_networkServiceIDs":{"Wi-Fi":"A"})"), kServices},
      {snapshot(R"(,"_networkServiceIDs":)" + serviceEntry()), kValid},
      {snapshot(R"(,"_networkServiceIDs":{"Wi-Fi":"A"})" + kWiFi), kValid},
      {snapshot(R"(,"_networkServiceIDs":{})" + kWiFi), kIdentities},
      {snapshot(R"(,"_networkServiceIDs":{"Wi-Fi":"A","Ethernet":"B"})" + kWiFi), kIdentities},
      {snapshot(R"(,"_networkServiceIDs":{"Wi-Fi":5})" + kWiFi), kIdentities},
      {snapshot(R"(,"_networkServiceIDs":null)" + kWiFi), kIdentities},
      {snapshot(R"(,"_networkServiceIDs":"A")" + kWiFi), kIdentities},
      // The first rule that fails decides.
      {snapshot(R"(,"_ownerPid":1,"Wi-Fi":7)", R"("127.0.0.1")", "0"), kOwnership},
      {snapshot(R"(,"_ownerPid":1,"Wi-Fi":7)"), kOwnerPid},
      {snapshot(R"(,"_networkServiceIDs":{},"Wi-Fi":7)"), kServices},
  };
  for (const auto& c : cases) {
    const auto validated = validateSavedProxyState(c.text);
    const auto line = lineOf(validated);
    const std::string outcome = c.outcome;
    if (outcome == kValid) {
      EXPECT_TRUE(stateOf(validated)) << c.text << " -> " << line.value_or("");
      EXPECT_EQ(line, std::nullopt) << c.text;
    } else if (outcome == kNoLine) {
      EXPECT_FALSE(stateOf(validated)) << c.text;
      EXPECT_EQ(line, std::nullopt) << c.text;
    } else if (outcome == kParseFailure) {
      EXPECT_FALSE(stateOf(validated)) << c.text;
      ASSERT_TRUE(line) << c.text;
      EXPECT_TRUE(line->starts_with(kParseFailure)) << *line;
      EXPECT_GT(line->size(), outcome.size()) << "the parser's description follows";
    } else {
      EXPECT_FALSE(stateOf(validated)) << c.text;
      EXPECT_EQ(line, std::optional<std::string>(outcome)) << c.text;
    }
  }
}

TEST(ValidateSavedProxyState, YieldsTheTrimmedOwnerTheServicesAndTheSavedIdentities) {
  const auto validatedStable = validateSavedProxyState(
      snapshot(R"(,"_networkServiceIDs":{" Wi-Fi":"A\n","Ethernet":"B"},"Wi-Fi":)" + serviceEntry(kOn) +
                   R"(,"Ethernet":)" + serviceEntry(),
               R"(" 127.0.0.1\n")", "7890.0"));
  const SavedProxyState* stable = stateOf(validatedStable);
  ASSERT_TRUE(stable) << lineOf(validatedStable).value_or("");
  EXPECT_EQ(stable->ownedHost, "127.0.0.1");
  EXPECT_EQ(stable->ownedPort, 7890);
  EXPECT_TRUE(stable->hasStableServiceIdentities);
  EXPECT_EQ(stable->savedServiceIdentities, (NetworkServiceIdentityMap{{"Wi-Fi", "A"}, {"Ethernet", "B"}}));
  std::set<std::string> names;
  for (const auto& [name, entry] : stable->services) {
    names.insert(name);
    EXPECT_TRUE(isCompleteSavedProxyServiceState(&entry));
  }
  EXPECT_EQ(names, (std::set<std::string>{"Wi-Fi", "Ethernet"}));

  const auto validatedLegacy = validateSavedProxyState(snapshot(R"(,"_networkServiceIDs":)" + serviceEntry(kOn)));
  const SavedProxyState* legacy = stateOf(validatedLegacy);
  ASSERT_TRUE(legacy);
  EXPECT_FALSE(legacy->hasStableServiceIdentities);
  ASSERT_EQ(legacy->services.size(), 1u);
  EXPECT_EQ(legacy->services[0].first, "_networkServiceIDs");
  EXPECT_TRUE(legacy->savedServiceIdentities.empty());
}

TEST(ValidateSavedProxyState, ADeeplyNestedDocumentIsRefusedWithoutExhaustingTheStack) {
  const std::size_t depth = 500'000;  // a 1 MiB file can nest this deep
  EXPECT_FALSE(stateOf(validateSavedProxyState(std::string(depth, '[') + std::string(depth, ']'))));
  EXPECT_FALSE(stateOf(validateSavedProxyState(std::string(2 * depth, '['))));
  EXPECT_FALSE(stateOf(
      validateSavedProxyState(snapshot(R"(,"Wi-Fi":)" + std::string(depth, '[') + std::string(depth, ']')))));
}

TEST(IsValidSavedProxyState, TellsBooleansFromNumbersAndRequiresExactlyThreeKeys) {
  const struct {
    const char* entry;
    bool valid;
  } cases[] = {
      {R"({"enabled":false,"server":"","port":0})", true},
      {R"({"enabled":false,"server":"left","port":65535})", true},
      {R"({"enabled":true,"server":"h","port":1})", true},
      {R"({"enabled":true,"server":" h ","port":1.0})", true},
      {R"({"enabled":true,"server":"\u00a0","port":1})", false},
      {R"({"enabled":true,"server":"h","port":true})", false},
      {R"({"enabled":"true","server":"h","port":1})", false},
      {R"({"enabled":true,"server":"h","port":1,"x":1})", false},
      {R"({"enabled":true,"server":"h"})", false},
      {R"([true,"h",1])", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) {
    const auto value = nlohmann::json::parse(c.entry);
    EXPECT_EQ(isValidSavedProxyState(&value), c.valid) << c.entry;
  }
  EXPECT_FALSE(isValidSavedProxyState(nullptr));
  EXPECT_FALSE(isCompleteSavedProxyServiceState(nullptr));
}

}  // namespace
}  // namespace talven::proxy
