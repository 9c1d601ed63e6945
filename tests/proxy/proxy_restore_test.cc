#include "proxy/proxy_restore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <thread>
#include <variant>

#include "platform/network_setup_tool.h"
#include "tests/proxy/proxy_test_support.h"

namespace talven::proxy {
namespace {

using nlohmann::json;
using talven::testing::LogCapture;
using talven::testing::PrivateApplicationSupport;
using talven::testing::proxySetting;
using talven::testing::reported;
using talven::testing::StandInNetworkSetup;
using Commands = std::vector<std::vector<std::string>>;

constexpr const char kOwnedHost[] = "127.0.0.1";
constexpr int kOwnedPort = 7890;
constexpr const char kStillOwns[] =
    "[AppDelegate] A current network service still owns the TALVEN proxy; preserving the snapshot because the "
    "saved service may have been renamed";
constexpr const char kUnavailable[] = "[AppDelegate] Current stable network-service identities are unavailable";
constexpr const char kIdentityChanged[] = "[AppDelegate] Proxy restore state identity changed before removal";

json owned() { return proxySetting(true, kOwnedHost, kOwnedPort); }
json off() { return proxySetting(false, "", 0); }

json savedService(const json& web = off(), const json& secureWeb = off(), const json& socks = off()) {
  return {{"web", web}, {"secureWeb", secureWeb}, {"socks", socks}};
}

json legacySnapshot(const std::map<std::string, json>& services) {
  json snapshot = {{"_ownedProxyHost", kOwnedHost}, {"_ownedProxyPort", kOwnedPort}, {"_ownerPid", 4242}};
  for (const auto& [name, entry] : services) snapshot[name] = entry;
  return snapshot;
}

json stableSnapshot(const std::map<std::string, json>& services, const std::map<std::string, std::string>& ids) {
  json snapshot = legacySnapshot(services);
  snapshot["_networkServiceIDs"] = ids;
  return snapshot;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// The restore over the stand-in tool's real state: real processes, the real
// identity listing and the real remover unless a test injects its own.
class ProxyRestore : public ::testing::Test {
 protected:
  void writeSnapshot(const json& snapshot) { talven::testing::writeFile(snapshotPath, snapshot.dump(2)); }
  ProxyRestoreResult restore(const ProxyRestoreOptions& options = {}) {
    return reported(restoreSavedProxyState(snapshotPath, options));
  }
  Commands writes() const {
    Commands result;
    for (auto& command : networkSetup.commands()) {
      if (command[0].starts_with("-set")) result.push_back(command);
    }
    return result;
  }

  PrivateApplicationSupport applicationSupport;
  StandInNetworkSetup networkSetup;
  std::string snapshotPath = applicationSupport.firstCandidate();
  LogCapture log;
};

TEST_F(ProxyRestore, ADisabledSavedEntryWritesOnlyTheStateVerbOff) {
  networkSetup.addService("Wi-Fi", "ID-1", owned());
  writeSnapshot(stableSnapshot({{"Wi-Fi", savedService()}}, {{"Wi-Fi", "ID-1"}}));
  EXPECT_TRUE(restore());
  EXPECT_EQ(networkSetup.commands(), (Commands{{"-listnetworkserviceids"},
                                               {"-getwebproxy", "Wi-Fi"},
                                               {"-setwebproxystate", "Wi-Fi", "off"},
                                               {"-getsecurewebproxy", "Wi-Fi"},
                                               {"-getsocksfirewallproxy", "Wi-Fi"}}));
  // The saved address of a disabled proxy is not written back.
  EXPECT_EQ(networkSetup.proxyOf("Wi-Fi", "web"), proxySetting(false, kOwnedHost, kOwnedPort));
  EXPECT_FALSE(exists(snapshotPath));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProxyRestore, AnEnabledSavedEntryWritesTheAddressAndThenOn) {
  networkSetup.addService("Wi-Fi", "ID-1", owned(), owned(), owned());
  writeSnapshot(stableSnapshot({{"Wi-Fi", savedService(proxySetting(true, "proxy.corp", 3128), off(),
                                                      proxySetting(true, "socks.corp", 1080))}},
                               {{"Wi-Fi", "ID-1"}}));
  EXPECT_TRUE(restore());
  EXPECT_EQ(writes(), (Commands{{"-setwebproxy", "Wi-Fi", "proxy.corp", "3128"},
                                {"-setwebproxystate", "Wi-Fi", "on"},
                                {"-setsecurewebproxystate", "Wi-Fi", "off"},
                                {"-setsocksfirewallproxy", "Wi-Fi", "socks.corp", "1080"},
                                {"-setsocksfirewallproxystate", "Wi-Fi", "on"}}));
  EXPECT_EQ(networkSetup.proxyOf("Wi-Fi", "web"), proxySetting(true, "proxy.corp", 3128));
  EXPECT_EQ(networkSetup.proxyOf("Wi-Fi", "socks"), proxySetting(true, "socks.corp", 1080));
  EXPECT_FALSE(exists(snapshotPath));
}

TEST_F(ProxyRestore, TheStateVerbStillRunsWhenTheAddressWriteFailsAndTheSnapshotIsKept) {
  networkSetup.addService("Wi-Fi", "ID-1", owned(), owned());
  networkSetup.addFault({{"verb", "-setwebproxy"}, {"action", "fail"}});
  writeSnapshot(stableSnapshot({{"Wi-Fi", savedService(proxySetting(true, "proxy.corp", 3128))}},
                               {{"Wi-Fi", "ID-1"}}));
  EXPECT_EQ(restore().outcome, ProxyRestoreOutcome::notAllRestored);
  // Every kind is still processed after the failure.
  EXPECT_EQ(writes(), (Commands{{"-setwebproxy", "Wi-Fi", "proxy.corp", "3128"},
                                {"-setwebproxystate", "Wi-Fi", "on"},
                                {"-setsecurewebproxystate", "Wi-Fi", "off"}}));
  EXPECT_TRUE(exists(snapshotPath));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ProxyRestore, AQueryThatFailsKeepsAStableSnapshotButTheOtherKindsAreStillRestored) {
  networkSetup.addService("Wi-Fi", "ID-1", owned(), owned(), owned());
  networkSetup.addFault({{"verb", "-getsecurewebproxy"}, {"action", "fail"}});
  writeSnapshot(stableSnapshot({{"Wi-Fi", savedService()}}, {{"Wi-Fi", "ID-1"}}));
  EXPECT_FALSE(restore());
  EXPECT_EQ(writes(),
            (Commands{{"-setwebproxystate", "Wi-Fi", "off"}, {"-setsocksfirewallproxystate", "Wi-Fi", "off"}}));
  EXPECT_TRUE(exists(snapshotPath));
}

TEST_F(ProxyRestore, ASettingThatIsNoLongerOursIsLeftUntouched) {
  networkSetup.addService("Wi-Fi", "ID-1", proxySetting(true, "LOCALHOST", kOwnedPort),
                          proxySetting(true, "localhost", kOwnedPort + 1),
                          proxySetting(false, "localhost", kOwnedPort));
  const json saved = savedService(proxySetting(true, "proxy.corp", 3128), proxySetting(true, "proxy.corp", 3128),
                                  proxySetting(true, "proxy.corp", 3128));
  json snapshot = legacySnapshot({{"Wi-Fi", saved}});
  snapshot["_ownedProxyHost"] = "localhost";
  writeSnapshot(snapshot);
  EXPECT_TRUE(restore());
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(networkSetup.proxyOf("Wi-Fi", "web"), proxySetting(true, "LOCALHOST", kOwnedPort));
  EXPECT_FALSE(exists(snapshotPath));
}

TEST_F(ProxyRestore, AStableSnapshotRestoresARenamedServiceUnderItsNewName) {
  networkSetup.addService("Ethernet", "ID-2");
  networkSetup.addService("Wi-Fi (Office)", "ID-1", owned());
  writeSnapshot(stableSnapshot({{"Wi-Fi", savedService()}}, {{"Wi-Fi", "ID-1"}}));
  EXPECT_TRUE(restore());
  EXPECT_EQ(writes(), (Commands{{"-setwebproxystate", "Wi-Fi (Office)", "off"}}));
  for (const auto& command : networkSetup.commands()) {
    if (command.size() > 1) {
      EXPECT_EQ(command[1], "Wi-Fi (Office)") << "only the saved service is touched";
    }
  }
  EXPECT_FALSE(exists(snapshotPath));
}

TEST_F(ProxyRestore, AMissingStableServiceIsSkippedAndRetiredWhenNoCurrentServicePointsAtUs) {
  networkSetup.addService("Wi-Fi", "ID-1", proxySetting(true, "proxy.corp", 3128));
  writeSnapshot(stableSnapshot({{"Ethernet", savedService()}}, {{"Ethernet", "ID-9"}}));
  EXPECT_TRUE(restore());
  EXPECT_EQ(networkSetup.commands(), (Commands{{"-listnetworkserviceids"},
                                               {"-getwebproxy", "Wi-Fi"},
                                               {"-getsecurewebproxy", "Wi-Fi"},
                                               {"-getsocksfirewallproxy", "Wi-Fi"}}));
  EXPECT_FALSE(exists(snapshotPath));
}

TEST_F(ProxyRestore, AMissingStableServiceKeepsTheSnapshotWhileACurrentServicePointsAtUs) {
  networkSetup.addService("Wi-Fi", "ID-1", off(), off(), owned());
  writeSnapshot(stableSnapshot({{"Ethernet", savedService()}}, {{"Ethernet", "ID-9"}}));
  EXPECT_EQ(restore().outcome, ProxyRestoreOutcome::currentServiceStillOwnsProxy);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{kStillOwns});
  EXPECT_TRUE(exists(snapshotPath));
}

TEST_F(ProxyRestore, TheOwnershipCheckForAMissingServiceRunsAndLogsEvenAfterAFailure) {
  networkSetup.addService("Wi-Fi", "ID-1", owned());
  networkSetup.addFault({{"verb", "-setwebproxystate"}, {"action", "fail"}});
  writeSnapshot(stableSnapshot({{"Wi-Fi", savedService()}, {"Ethernet", savedService()}},
                               {{"Wi-Fi", "ID-1"}, {"Ethernet", "ID-9"}}));
  EXPECT_EQ(restore().outcome, ProxyRestoreOutcome::currentServiceStillOwnsProxy);
  EXPECT_EQ(log.lines(), std::vector<std::string>{kStillOwns});
  EXPECT_TRUE(exists(snapshotPath));
}

// A current service whose setting cannot be read may be the saved one
// renamed and still pointing at us: it is never counted as "not ours".
TEST_F(ProxyRestore, AMissingStableServiceKeepsTheSnapshotWhileACurrentServiceCannotBeRead) {
  networkSetup.addService("Wi-Fi", "ID-1");
  networkSetup.addFault({{"verb", "-getsocksfirewallproxy"}, {"service", "Wi-Fi"}, {"action", "fail"}});
  writeSnapshot(stableSnapshot({{"Ethernet", savedService()}}, {{"Ethernet", "ID-9"}}));
  EXPECT_EQ(restore().outcome, ProxyRestoreOutcome::notAllRestored);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(exists(snapshotPath));
}

// Nothing of ours is left on the current services, but a write did fail:
// that failure alone keeps the snapshot.
TEST_F(ProxyRestore, AFailedWriteKeepsTheSnapshotEvenWhenNoCurrentServicePointsAtUs) {
  networkSetup.addService("Wi-Fi", "ID-1", owned());
  // The address is written, so Wi-Fi no longer points at us, but "on" fails.
  networkSetup.addFault({{"verb", "-setwebproxystate"}, {"action", "fail"}});
  writeSnapshot(stableSnapshot({{"Wi-Fi", savedService(proxySetting(true, "proxy.corp", 3128))},
                                {"Ethernet", savedService()}},
                               {{"Wi-Fi", "ID-1"}, {"Ethernet", "ID-9"}}));
  EXPECT_FALSE(restore());
  EXPECT_EQ(networkSetup.proxyOf("Wi-Fi", "web"), proxySetting(true, "proxy.corp", 3128));
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(exists(snapshotPath));
}

TEST_F(ProxyRestore, AnEmptyCurrentMapWritesNothingAndRetires) {
  writeSnapshot(stableSnapshot({{"Wi-Fi", savedService()}}, {{"Wi-Fi", "ID-1"}}));
  EXPECT_TRUE(restore());
  EXPECT_EQ(networkSetup.commands(), (Commands{{"-listnetworkserviceids"}}));
  EXPECT_FALSE(exists(snapshotPath));
}

TEST_F(ProxyRestore, ALegacySnapshotOfARenamedServiceRetiresWhenTheNameIsGoneAndNothingListedIsOurs) {
  networkSetup.addService("Wi-Fi 2", "ID-1", proxySetting(true, "proxy.corp", 3128));
  writeSnapshot(legacySnapshot({{"Wi-Fi", savedService()}}));
  EXPECT_TRUE(restore());
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(networkSetup.commands(), (Commands{{"-getwebproxy", "Wi-Fi"},
                                               {"-getsecurewebproxy", "Wi-Fi"},
                                               {"-getsocksfirewallproxy", "Wi-Fi"},
                                               {"-listallnetworkservices"},
                                               {"-getwebproxy", "Wi-Fi 2"},
                                               {"-getsecurewebproxy", "Wi-Fi 2"},
                                               {"-getsocksfirewallproxy", "Wi-Fi 2"}}));
  EXPECT_FALSE(exists(snapshotPath));
}

TEST_F(ProxyRestore, ALegacySnapshotOfARenamedServiceIsKeptWhileAListedServicePointsAtUs) {
  networkSetup.addService("Wi-Fi 2", "ID-1", owned());
  writeSnapshot(legacySnapshot({{"Wi-Fi", savedService()}}));
  EXPECT_EQ(restore().outcome, ProxyRestoreOutcome::currentServiceStillOwnsProxy);
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(log.lines(), std::vector<std::string>{kStillOwns});
  EXPECT_TRUE(exists(snapshotPath));
}

TEST_F(ProxyRestore, ALegacySnapshotIsKeptWhenTheListingCannotBeRead) {
  networkSetup.addService("Wi-Fi 2", "ID-1");
  networkSetup.addFault({{"verb", "-listallnetworkservices"}, {"action", "output"},
                         {"text", "** Error: Unable to read network services.\nWi-Fi 2\n"}});
  writeSnapshot(legacySnapshot({{"Wi-Fi", savedService()}}));
  EXPECT_FALSE(restore());
  EXPECT_TRUE(exists(snapshotPath));
}

TEST_F(ProxyRestore, ALegacyServiceThatExistsButWhoseWriteFailsKeepsTheSnapshot) {
  networkSetup.addService("Wi-Fi", "ID-1", owned());
  networkSetup.addService("Ethernet", "ID-2", owned());
  networkSetup.addFault({{"verb", "-setwebproxystate"}, {"service", "Wi-Fi"}, {"action", "fail"}});
  writeSnapshot(legacySnapshot({{"Wi-Fi", savedService()}, {"Ethernet", savedService()}}));
  EXPECT_EQ(restore().outcome, ProxyRestoreOutcome::notAllRestored);
  EXPECT_EQ(networkSetup.proxyOf("Ethernet", "web"), proxySetting(false, kOwnedHost, kOwnedPort))
      << "the other service is still restored";
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(exists(snapshotPath));
}

TEST_F(ProxyRestore, ARetryWritesOnlyWhatIsStillOurs) {
  networkSetup.addService("Wi-Fi", "ID-1", owned(), off(), owned());
  networkSetup.addFault({{"verb", "-setsocksfirewallproxystate"}, {"action", "fail"}});
  writeSnapshot(stableSnapshot({{"Wi-Fi", savedService(proxySetting(true, "proxy.corp", 3128))}},
                               {{"Wi-Fi", "ID-1"}}));
  EXPECT_FALSE(restore());
  ASSERT_TRUE(exists(snapshotPath));

  networkSetup.clearFaults();
  const std::size_t firstRun = networkSetup.commands().size();
  EXPECT_TRUE(restore());
  const Commands all = networkSetup.commands();
  const Commands second(all.begin() + static_cast<long>(firstRun), all.end());
  Commands secondWrites;
  for (const auto& command : second) {
    if (command[0].starts_with("-set")) secondWrites.push_back(command);
  }
  EXPECT_EQ(secondWrites, (Commands{{"-setsocksfirewallproxystate", "Wi-Fi", "off"}}));
  EXPECT_FALSE(exists(snapshotPath));
}

TEST_F(ProxyRestore, CurrentIdentitiesThatShareAnIdentifierAreUnavailable) {
  networkSetup.addService("Wi-Fi", "ID-1", owned());
  writeSnapshot(stableSnapshot({{"Wi-Fi", savedService()}}, {{"Wi-Fi", "ID-1"}}));
  ProxyRestoreOptions options;
  options.networkServiceIdentityProvider = [] {
    return NetworkServiceIdentityMap{{"Wi-Fi", "ID-1"}, {"Ethernet", "ID-1"}};
  };
  EXPECT_FALSE(restore(options));
  options.networkServiceIdentityProvider = [] { return std::optional<NetworkServiceIdentityMap>(); };
  EXPECT_FALSE(restore(options));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{kUnavailable, kUnavailable}));
  EXPECT_TRUE(networkSetup.commands().empty());
  EXPECT_TRUE(exists(snapshotPath));
}

TEST_F(ProxyRestore, AFailingIdentityListingIsUnavailable) {
  networkSetup.addService("Wi-Fi", "ID-1", owned());
  networkSetup.addFault({{"verb", "-listnetworkserviceids"}, {"action", "fail"}});
  writeSnapshot(stableSnapshot({{"Wi-Fi", savedService()}}, {{"Wi-Fi", "ID-1"}}));
  EXPECT_FALSE(restore());
  EXPECT_EQ(log.lines(), std::vector<std::string>{kUnavailable});
  EXPECT_TRUE(writes().empty());
}

TEST_F(ProxyRestore, AnInvalidSnapshotRunsNoCommandAndStaysInPlace) {
  networkSetup.addService("Wi-Fi", "ID-1", owned());
  json snapshot = stableSnapshot({{"Wi-Fi", savedService()}}, {{"Wi-Fi", "ID-1"}, {"Ethernet", "ID-2"}});
  writeSnapshot(snapshot);
  EXPECT_FALSE(restore());
  snapshot = legacySnapshot({{"Wi-Fi", savedService()}});
  snapshot["_ownedProxyPort"] = true;
  writeSnapshot(snapshot);
  EXPECT_FALSE(restore());
  talven::testing::writeFile(snapshotPath, "[1, 2]");
  const auto array = restore();
  EXPECT_EQ(array.outcome, ProxyRestoreOutcome::invalidSnapshot);
  EXPECT_EQ(array.problem.brokenRule, SavedProxyStateRule::topLevelIsObject);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{
                "[AppDelegate] Stable network-service identity snapshot is invalid; preserving it",
                "[AppDelegate] Proxy restore ownership metadata is invalid; preserving it"}));
  EXPECT_TRUE(networkSetup.commands().empty());
  EXPECT_TRUE(exists(snapshotPath));
}

// Passed on, "Wi-Fi\u0000Work" would reach the tool as "Wi-Fi" and the
// server as "corp.example": another service rewritten with a cut address.
TEST_F(ProxyRestore, ASnapshotWithANulInAServiceNameOrServerIsInvalidAndWritesNothing) {
  networkSetup.addService("Wi-Fi", "ID-1", owned());
  const json cutServer = savedService(proxySetting(true, std::string("corp.example\0.evil", 18), 3128));
  const json cleanServer = savedService(proxySetting(true, "corp.example", 3128));
  for (const json& snapshot : {legacySnapshot({{std::string("Wi-Fi\0Work", 10), cleanServer}}),
                               legacySnapshot({{"Wi-Fi", cutServer}})}) {
    writeSnapshot(snapshot);
    EXPECT_FALSE(restore());
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>(
                             2, "[AppDelegate] Proxy restore service snapshot is invalid; preserving it"));
  EXPECT_TRUE(networkSetup.commands().empty());
  EXPECT_EQ(networkSetup.proxyOf("Wi-Fi", "web"), owned());
  EXPECT_TRUE(exists(snapshotPath));
}

TEST_F(ProxyRestore, WithoutALocationItSearchesAndWithNothingFoundFailsSilently) {
  EXPECT_EQ(reported(restoreSavedProxyState(std::nullopt)).outcome, ProxyRestoreOutcome::noSnapshot);
  EXPECT_TRUE(log.lines().empty());

  networkSetup.addService("Wi-Fi", "ID-1", owned());
  const std::string deep = applicationSupport.path() + "/Some App/TALVEN";
  ::mkdir((applicationSupport.path() + "/Some App").c_str(), 0700);
  ::mkdir(deep.c_str(), 0700);
  talven::testing::writeFile(deep + "/system_proxy.json", legacySnapshot({{"Wi-Fi", savedService()}}).dump());
  EXPECT_TRUE(reported(restoreSavedProxyState(std::nullopt)));
  EXPECT_FALSE(exists(deep + "/system_proxy.json"));
  EXPECT_EQ(writes(), (Commands{{"-setwebproxystate", "Wi-Fi", "off"}}));
}

// The user interface may write a new snapshot while the restore runs; the
// restore must then leave the new one for the next attempt.
class ProxyRestoreRace : public ProxyRestore {
 protected:
  // Real commands, with `change` run once just before the first write.
  ProxyRestoreOptions changingBeforeFirstWrite(std::function<void()> change) {
    ProxyRestoreOptions options;
    options.proxyCommandRunner = [this, change = std::move(change)](const std::string& path,
                                                                   const std::vector<std::string>& arguments) {
      if (!changed_ && arguments[0].starts_with("-set")) {
        change();
        changed_ = true;
      }
      return executeProxyCommand(path, arguments);
    };
    return options;
  }

  void SetUp() override {
    networkSetup.addService("Wi-Fi", "ID-1", owned());
    writeSnapshot(legacySnapshot({{"Wi-Fi", savedService()}}));
  }

  bool changed_ = false;
};

TEST_F(ProxyRestoreRace, ASnapshotReplacedDuringTheRestoreIsKept) {
  const std::string replacement = legacySnapshot({{"Ethernet", savedService()}}).dump();
  const auto kept = restore(changingBeforeFirstWrite([&] {
    talven::testing::writeFile(snapshotPath + ".new", replacement);
    ASSERT_EQ(::rename((snapshotPath + ".new").c_str(), snapshotPath.c_str()), 0);
  }));
  EXPECT_EQ(kept.outcome, ProxyRestoreOutcome::retirementRefused);
  EXPECT_TRUE(changed_);
  EXPECT_EQ(log.lines(), std::vector<std::string>{kIdentityChanged});
  EXPECT_EQ(talven::testing::readFile(snapshotPath), replacement);

  // The next attempt restores from the new snapshot and retires it.
  networkSetup.addService("Ethernet", "ID-2", owned());
  const std::size_t firstRun = networkSetup.commands().size();
  EXPECT_TRUE(restore());
  const Commands all = networkSetup.commands();
  EXPECT_EQ(Commands(all.begin() + static_cast<long>(firstRun), all.end()),
            (Commands{{"-getwebproxy", "Ethernet"},
                      {"-setwebproxystate", "Ethernet", "off"},
                      {"-getsecurewebproxy", "Ethernet"},
                      {"-getsocksfirewallproxy", "Ethernet"}}));
  EXPECT_FALSE(exists(snapshotPath));
}

TEST_F(ProxyRestoreRace, ASnapshotRewrittenInPlaceDuringTheRestoreIsKept) {
  struct stat before {};
  ASSERT_EQ(::stat(snapshotPath.c_str(), &before), 0);
  EXPECT_FALSE(restore(changingBeforeFirstWrite([&] {
    // The same size, at a later modification time.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      const int descriptor = ::open(snapshotPath.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(descriptor, 0);
      ASSERT_EQ(::pwrite(descriptor, "{", 1, 0), 1);
      ::close(descriptor);
      struct stat now {};
      ::stat(snapshotPath.c_str(), &now);
      if (now.st_mtim.tv_nsec != before.st_mtim.tv_nsec || now.st_mtim.tv_sec != before.st_mtim.tv_sec) break;
    }
  })));
  EXPECT_EQ(log.lines(), std::vector<std::string>{kIdentityChanged});
  EXPECT_TRUE(exists(snapshotPath));
}

TEST_F(ProxyRestoreRace, ASnapshotThatGainedASecondLinkDuringTheRestoreIsKept) {
  const std::string second = snapshotPath + ".copy";
  EXPECT_FALSE(restore(changingBeforeFirstWrite([&] { ASSERT_EQ(::link(snapshotPath.c_str(), second.c_str()), 0); })));
  EXPECT_EQ(log.lines(), std::vector<std::string>{kIdentityChanged});
  EXPECT_TRUE(exists(snapshotPath));
  EXPECT_TRUE(exists(second));
}

TEST_F(ProxyRestore, AnInjectedRemoverIsUsedAndItsResultConfirmed) {
  networkSetup.addService("Wi-Fi", "ID-1");
  writeSnapshot(legacySnapshot({{"Wi-Fi", savedService()}}));
  ProxyRestoreOptions options;
  std::vector<std::string> asked;
  options.proxyStateRemover = [&](const std::string& location) {
    asked.push_back(location);
    return platform::SystemResult::failure(EPERM);
  };
  const auto failed = restore(options);
  EXPECT_EQ(failed.outcome, ProxyRestoreOutcome::removerFailed);
  EXPECT_EQ(failed.error, EPERM);
  options.proxyStateRemover = [&](const std::string& location) {
    asked.push_back(location);
    return platform::SystemResult::success();  // claims success, removes nothing
  };
  EXPECT_EQ(restore(options).outcome, ProxyRestoreOutcome::stillExistsAfterRemoval);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "[AppDelegate] Could not retire restored proxy state: Operation not permitted",
                             "[AppDelegate] Proxy restore state still exists after removal"}));
  options.proxyStateRemover = [&](const std::string& location) {
    asked.push_back(location);
    ::unlink(location.c_str());
    return platform::SystemResult::success();
  };
  EXPECT_TRUE(restore(options));
  EXPECT_EQ(asked, std::vector<std::string>(3, snapshotPath));
  EXPECT_FALSE(exists(snapshotPath));
}

TEST_F(ProxyRestore, WithInjectedCollaboratorsNoProcessStarts) {
  networkSetup.addService("Wi-Fi", "ID-1", owned());
  writeSnapshot(stableSnapshot({{"Wi-Fi", savedService(proxySetting(true, "proxy.corp", 3128))}},
                               {{"Wi-Fi", "ID-1"}}));
  Commands seen;
  ProxyRestoreOptions options;
  options.proxyCommandRunner = [&](const std::string& path, const std::vector<std::string>& arguments) {
    EXPECT_EQ(path, platform::networkSetupToolPath());
    seen.push_back(arguments);
    if (arguments[0] == "-getwebproxy") {
      return ProxyCommandResult{true, "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\n"};
    }
    return ProxyCommandResult{true, arguments[0].starts_with("-get") ? std::optional<std::string>("Enabled: No\n")
                                                                     : std::nullopt};
  };
  options.networkServiceIdentityProvider = [] { return NetworkServiceIdentityMap{{"Wi-Fi", "ID-1"}}; };
  EXPECT_TRUE(restore(options));
  EXPECT_EQ(seen, (Commands{{"-getwebproxy", "Wi-Fi"},
                            {"-setwebproxy", "Wi-Fi", "proxy.corp", "3128"},
                            {"-setwebproxystate", "Wi-Fi", "on"},
                            {"-getsecurewebproxy", "Wi-Fi"},
                            {"-getsocksfirewallproxy", "Wi-Fi"}}));
  EXPECT_TRUE(networkSetup.commands().empty());
  EXPECT_EQ(networkSetup.proxyOf("Wi-Fi", "web"), owned());
}

// The plan alone, before any command: a stable service under the current
// name of its identifier, a missing one flagged, a legacy one as saved.
TEST(PlanProxyRestore, MapsSavedServicesToCurrentNamesAndFlagsTheMissing) {
  const json snapshot = stableSnapshot({{"Wi-Fi", savedService()}, {"Ethernet", savedService()}},
                                       {{"Wi-Fi", "ID-1"}, {"Ethernet", "ID-9"}});
  const auto stable = validateSavedProxyState(snapshot.dump());
  ASSERT_TRUE(std::holds_alternative<SavedProxyState>(stable));
  const auto plan = planProxyRestore(std::get<SavedProxyState>(stable), {{"Wi-Fi (Office)", "ID-1"}, {"Bridge", "ID-3"}});
  ASSERT_EQ(plan.targets.size(), 1u);
  EXPECT_EQ(plan.targets[0].savedName, "Wi-Fi");
  EXPECT_EQ(plan.targets[0].targetName, "Wi-Fi (Office)");
  EXPECT_TRUE(isCompleteSavedProxyServiceState(plan.targets[0].entry));
  EXPECT_TRUE(plan.missingService);
  EXPECT_EQ(std::set<std::string>(plan.currentNames.begin(), plan.currentNames.end()),
            (std::set<std::string>{"Wi-Fi (Office)", "Bridge"}));

  const auto legacy = validateSavedProxyState(legacySnapshot({{"Wi-Fi", savedService()}}).dump());
  ASSERT_TRUE(std::holds_alternative<SavedProxyState>(legacy));
  const auto legacyPlan = planProxyRestore(std::get<SavedProxyState>(legacy), {});
  ASSERT_EQ(legacyPlan.targets.size(), 1u);
  EXPECT_EQ(legacyPlan.targets[0].targetName, "Wi-Fi");
  EXPECT_FALSE(legacyPlan.missingService);
  EXPECT_TRUE(legacyPlan.currentNames.empty());
}

TEST(ProxyMatchesOwnership, EnabledExactHostAndPortOnlyAndNoneWhenUnreadable) {
  const auto answering = [](std::optional<std::string> output, bool succeeded = true) {
    return [output, succeeded](const std::string&, const std::vector<std::string>&) {
      return ProxyCommandResult{succeeded, output};
    };
  };
  const struct {
    std::optional<std::string> output;
    bool succeeded;
    std::optional<bool> expected;
  } cases[] = {
      {"Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\n", true, true},
      {"Enabled: YES\nServer: 127.0.0.1\nPort: +7890\n", true, true},
      {"Enabled: yes\nServer:  127.0.0.1 \nPort: 07890\n", true, true},
      {"Enabled: No\nServer: 127.0.0.1\nPort: 7890\n", true, false},
      {"Enabled: 1\nServer: 127.0.0.1\nPort: 7890\n", true, false},
      {"Enabled: Yes\nServer: 127.0.0.2\nPort: 7890\n", true, false},
      {"Enabled: Yes\nServer: 127.0.0.1\nPort: 7891\n", true, false},
      {"Enabled: Yes\nServer: 127.0.0.1\nPort: x\n", true, false},
      {"Enabled: Yes\nServer: 127.0.0.1\n", true, false},
      {"", true, false},
      {std::nullopt, true, std::nullopt},
      {"Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proxyMatchesOwnership("Wi-Fi", "-getwebproxy", kOwnedHost, kOwnedPort,
                                    answering(c.output, c.succeeded)),
              c.expected)
        << c.output.value_or("(none)");
  }
}

// A legacy failure is accepted only when the listing was read and proves
// the failed service gone, and nothing that is listed points at us.
TEST(LegacyNetworkServicesAreConfirmedMissing, OnlyAReadListingWithoutTheNameAndWithNothingOursConfirms) {
  constexpr const char kListing[] =
      "An asterisk (*) denotes that a network service is disabled.\nWi-Fi 2\n*Ethernet\n";
  constexpr const char kOurs[] = "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\n";
  constexpr const char kTheirs[] = "Enabled: Yes\nServer: 10.0.0.9\nPort: 3128\n";
  const struct {
    const char* what;
    ProxyCommandResult listing;
    std::optional<std::string> query;  // every query's output; none: the query fails
    std::vector<std::string> failedNames;
    bool confirmed;
    bool serviceStillOwnsProxy;  // the finding the restore's report names
  } cases[] = {
      {"gone, nothing listed is ours", {true, kListing}, kTheirs, {"Wi-Fi"}, true, false},
      {"no failure at all", {false, std::nullopt}, std::nullopt, {}, true, false},
      {"the listing failed", {false, kListing}, kTheirs, {"Wi-Fi"}, false, false},
      {"the listing gave no output", {true, std::nullopt}, kTheirs, {"Wi-Fi"}, false, false},
      {"the listing is unreadable", {true, "Wi-Fi 2\n"}, kTheirs, {"Wi-Fi"}, false, false},
      {"the failed service is listed", {true, kListing}, kTheirs, {"Wi-Fi", "Ethernet"}, false, false},
      {"a listed service points at us", {true, kListing}, kOurs, {"Wi-Fi"}, false, true},
      {"a listed service cannot be read", {true, kListing}, std::nullopt, {"Wi-Fi"}, false, false},
  };
  for (const auto& c : cases) {
    Commands seen;
    const ProxyCommandRunner runner = [&](const std::string&, const std::vector<std::string>& arguments) {
      seen.push_back(arguments);
      if (arguments[0] == "-listallnetworkservices") return c.listing;
      return ProxyCommandResult{c.query.has_value(), c.query};
    };
    const auto check = legacyNetworkServicesAreConfirmedMissing(c.failedNames, kOwnedHost, kOwnedPort, runner);
    EXPECT_EQ(static_cast<bool>(check), c.confirmed) << c.what;
    EXPECT_EQ(check.serviceStillOwnsProxy, c.serviceStillOwnsProxy) << c.what;
    if (c.failedNames.empty()) {
      EXPECT_TRUE(seen.empty()) << c.what;
    }
  }
}

TEST(RestoreProxyState, WritesWhatAnyDecodedEntryAsksFor) {
  const struct {
    const char* value;
    Commands expected;
  } cases[] = {
      {R"({"enabled":true,"server":"h","port":8080})",
       {{"-setwebproxy", "S", "h", "8080"}, {"-setwebproxystate", "S", "on"}}},
      {R"({"enabled":true,"server":" h ","port":"8080"})",
       {{"-setwebproxy", "S", " h ", "8080"}, {"-setwebproxystate", "S", "on"}}},  // passed as saved
      {R"({"enabled":true,"server":"h","port":80.9})",
       {{"-setwebproxy", "S", "h", "80"}, {"-setwebproxystate", "S", "on"}}},
      {R"({"enabled":true,"server":"","port":8080})", {{"-setwebproxystate", "S", "off"}}},
      {R"({"enabled":true,"server":"h","port":0})", {{"-setwebproxystate", "S", "off"}}},
      {R"({"enabled":true,"server":"h","port":"x"})", {{"-setwebproxystate", "S", "off"}}},
      {R"({"enabled":1,"server":"h","port":8080})", {{"-setwebproxystate", "S", "off"}}},
      {R"({"enabled":false,"server":"h","port":8080})", {{"-setwebproxystate", "S", "off"}}},
      {R"({})", {{"-setwebproxystate", "S", "off"}}},
      {R"("on")", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) {
    Commands seen;
    const ProxyCommandRunner runner = [&](const std::string&, const std::vector<std::string>& arguments) {
      seen.push_back(arguments);
      return ProxyCommandResult{true, std::nullopt};
    };
    const auto value = json::parse(c.value);
    EXPECT_TRUE(restoreProxyState("S", &value, "-setwebproxy", "-setwebproxystate", runner)) << c.value;
    EXPECT_EQ(seen, c.expected) << c.value;
  }
  EXPECT_TRUE(restoreProxyState("S", nullptr, "-setwebproxy", "-setwebproxystate",
                                [](const std::string&, const std::vector<std::string>&) {
                                  ADD_FAILURE() << "nothing to write";
                                  return ProxyCommandResult{};
                                }));
}

}  // namespace
}  // namespace talven::proxy
