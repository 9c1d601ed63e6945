#include "proxy/network_service_identities.h"

#include <gtest/gtest.h>

#include "tests/proxy/proxy_test_support.h"

namespace talven::proxy {
namespace {

using Map = NetworkServiceIdentityMap;

TEST(NetworkServiceIdentitiesFromListing, BuildsTheMapOrNoneFromTheToolsJson) {
  const struct {
    const char* listing;
    std::optional<Map> expected;
  } cases[] = {
      {R"([{"name":"Wi-Fi","serviceID":"A"},{"name":"USB 10/100 LAN","serviceID":"B"}])",
       Map{{"Wi-Fi", "A"}, {"USB 10/100 LAN", "B"}}},
      {R"([])", Map{}},  // a machine without services
      {R"([{"name":" Wi-Fi\n","serviceID":"\tA "}])", Map{{"Wi-Fi", "A"}}},
      {R"([1,"x",null,[],{"name":"Wi-Fi","serviceID":"A"}])", Map{{"Wi-Fi", "A"}}},  // non-objects skipped
      {R"([{"name":"Wi-Fi","serviceID":"A","extra":1}])", Map{{"Wi-Fi", "A"}}},
      {R"([{"name":null,"serviceID":"A"}])", std::nullopt},
      {R"([{"serviceID":"A"}])", std::nullopt},
      {R"([{"name":"Wi-Fi"}])", std::nullopt},
      {R"([{"name":"Wi-Fi","serviceID":null}])", std::nullopt},
      {R"([{"name":"Wi-Fi","serviceID":7}])", std::nullopt},
      {R"([{"name":"   ","serviceID":"A"}])", std::nullopt},
      {R"([{"name":"Wi-Fi","serviceID":"\u3000"}])", std::nullopt},
      {R"([{"name":"Wi-Fi","serviceID":"A"},{"name":" Wi-Fi","serviceID":"B"}])", std::nullopt},
      {R"([{"name":"Wi-Fi","serviceID":"A"},{"name":"Ethernet","serviceID":"A "}])", std::nullopt},
      {R"({"name":"Wi-Fi","serviceID":"A"})", std::nullopt},  // not an array
      {R"("Wi-Fi")", std::nullopt},
      {R"([{"name":"Wi-Fi","serviceID":"A"})", std::nullopt},  // not JSON
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(networkServiceIdentitiesFromListing(c.listing), c.expected) << c.listing;
}

TEST(ValidatedCurrentNetworkServiceIdentities, TrimsAndRefusesBlankOrSharedNamesAndIdentifiers) {
  const struct {
    Map input;
    std::optional<Map> expected;
  } cases[] = {
      {Map{}, Map{}},
      {Map{{" Wi-Fi ", "\nA\n"}, {"Ethernet", "B"}}, Map{{"Wi-Fi", "A"}, {"Ethernet", "B"}}},
      {Map{{"Wi-Fi", "A"}, {"Ethernet", "A"}}, std::nullopt},   // two services, one identifier
      {Map{{"Wi-Fi", "A"}, {"Ethernet", " A"}}, std::nullopt},
      {Map{{"Wi-Fi", "A"}, {"Wi-Fi ", "B"}}, std::nullopt},     // names equal once trimmed
      {Map{{"  ", "A"}}, std::nullopt},
      {Map{{"Wi-Fi", ""}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validatedCurrentNetworkServiceIdentities(c.input), c.expected);
}

TEST(ValidatedSavedNetworkServiceIdentities, NamesMustBeExactlyTheSavedServices) {
  const std::set<std::string> services{"Wi-Fi", "Ethernet"};
  const struct {
    const char* value;  // null: the key is absent
    std::set<std::string> serviceNames;
    std::optional<Map> expected;
  } cases[] = {
      {R"({"Wi-Fi":"A","Ethernet":"B"})", services, Map{{"Wi-Fi", "A"}, {"Ethernet", "B"}}},
      {R"({"Wi-Fi":" A ","Ethernet\n":"B"})", services, Map{{"Wi-Fi", "A"}, {"Ethernet", "B"}}},
      {R"({"Wi-Fi":"A"})", services, std::nullopt},                               // one service lacks an entry
      {R"({"Wi-Fi":"A","Ethernet":"B","Bluetooth PAN":"C"})", services, std::nullopt},  // one too many
      {R"({"Wi-Fi":"A","Ethernet":7})", services, std::nullopt},
      {R"({"Wi-Fi":"A","Ethernet":null})", services, std::nullopt},
      {R"({"Wi-Fi":"A","Ethernet":"A"})", services, std::nullopt},
      {R"({"Wi-Fi":"A"," Wi-Fi":"B"})", {"Wi-Fi"}, std::nullopt},                // equal once trimmed
      {R"({"Wi-Fi":"A","Ethernet":" "})", services, std::nullopt},
      {R"({" Wi-Fi":"A"})", {" Wi-Fi"}, std::nullopt},  // a padded saved name never validates
      {R"(["Wi-Fi","A"])", services, std::nullopt},
      {R"("A")", services, std::nullopt},
      {nullptr, services, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      EXPECT_EQ(validatedSavedNetworkServiceIdentities(nullptr, c.serviceNames), c.expected);
      continue;
    }
    const auto value = nlohmann::json::parse(c.value);
    EXPECT_EQ(validatedSavedNetworkServiceIdentities(&value, c.serviceNames), c.expected) << c.value;
  }
}

class CurrentNetworkServiceIdentities : public ::testing::Test {
 protected:
  talven::testing::StandInNetworkSetup networkSetup;
};

TEST_F(CurrentNetworkServiceIdentities, AsksTheToolForItsListing) {
  networkSetup.addService("Wi-Fi", "8A2F-1");
  networkSetup.addService("USB 10/100 LAN", "8A2F-2");
  EXPECT_EQ(currentNetworkServiceIdentities(), (Map{{"Wi-Fi", "8A2F-1"}, {"USB 10/100 LAN", "8A2F-2"}}));
  EXPECT_EQ(networkSetup.commands(), (std::vector<std::vector<std::string>>{{"-listnetworkserviceids"}}));
}

TEST_F(CurrentNetworkServiceIdentities, NoServicesIsAnEmptyMapNotAFailure) {
  EXPECT_EQ(currentNetworkServiceIdentities(), Map{});
}

TEST_F(CurrentNetworkServiceIdentities, AServiceWithoutANameOrIdentifierSpoilsTheWholeMap) {
  networkSetup.addService("Wi-Fi", "A");
  networkSetup.addService("Ethernet", "B");
  networkSetup.state()["services"][1]["name"] = nullptr;
  networkSetup.save();
  EXPECT_EQ(currentNetworkServiceIdentities(), std::nullopt);
  networkSetup.state()["services"][1]["name"] = "Ethernet";
  networkSetup.state()["services"][1].erase("serviceID");
  networkSetup.save();
  EXPECT_EQ(currentNetworkServiceIdentities(), std::nullopt);
}

TEST_F(CurrentNetworkServiceIdentities, AFailingToolOrOutputThatIsNotAJsonArrayGivesNone) {
  networkSetup.addService("Wi-Fi", "A");
  networkSetup.addFault({{"verb", "-listnetworkserviceids"}, {"action", "fail"}});
  EXPECT_EQ(currentNetworkServiceIdentities(), std::nullopt);
  networkSetup.state()["faults"][0] = {{"verb", "-listnetworkserviceids"}, {"action", "output"},
                                        {"text", R"({"name":"Wi-Fi","serviceID":"A"})"}};
  networkSetup.save();
  EXPECT_EQ(currentNetworkServiceIdentities(), std::nullopt);
  // The right shape with a failing exit status still counts as no list.
  networkSetup.state()["faults"][0] = {{"verb", "-listnetworkserviceids"}, {"action", "output"},
                                        {"text", R"([{"name":"Wi-Fi","serviceID":"A"}])"}, {"exitStatus", 1}};
  networkSetup.save();
  EXPECT_EQ(currentNetworkServiceIdentities(), std::nullopt);
}

}  // namespace
}  // namespace talven::proxy
