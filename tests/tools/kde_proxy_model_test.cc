// The KDE mapping over plain values: which entries KDE programs use, what a
// query shows, and which keys each verb writes.
#include <gtest/gtest.h>

#include "tools/desktop_networksetup/kde/kde_proxy_model.h"

namespace talven::desktop_networksetup {
namespace {

constexpr ProxyKind kKinds[] = {ProxyKind::web, ProxyKind::secureWeb, ProxyKind::socks};

std::string query(bool enabled, const std::string& server, int port) {
  return std::string("Enabled: ") + (enabled ? "Yes" : "No") + "\nServer: " + server + "\nPort: " +
         std::to_string(port) + "\nAuthenticated Proxy Enabled: 0\n";
}

TEST(KdeProxyModel, EntriesAreWrittenInKdesOwnFormAndReadInEveryFormKdeAccepts) {
  EXPECT_EQ(kdeProxyEntry(ProxyKind::web, "127.0.0.1", 7890), "http://127.0.0.1 7890");
  EXPECT_EQ(kdeProxyEntry(ProxyKind::secureWeb, "127.0.0.1", 7890), "http://127.0.0.1 7890");
  EXPECT_EQ(kdeProxyEntry(ProxyKind::socks, "127.0.0.1", 7890), "socks://127.0.0.1 7890");
  EXPECT_EQ(kdeProxyEntry(ProxyKind::web, "::1", 7890), "http://[::1] 7890");

  const struct {
    const char* entry;
    const char* host;
    int port;
  } cases[] = {
      {"http://proxy.example 8080", "proxy.example", 8080},
      {"socks://socks.example 1080", "socks.example", 1080},
      {"http://proxy.example:8080", "proxy.example", 8080},
      {"proxy.example 8080", "proxy.example", 8080},
      {"  http://proxy.example   3128 ", "proxy.example", 3128},
      {"http://[::1] 7890", "::1", 7890},
      {"http://[fe80::1]:1080", "fe80::1", 1080},
      {"http://proxy.example", "proxy.example", 0},
      {"http://proxy.example 0", "proxy.example", 0},
      {"http://proxy.example 70000", "proxy.example", 0},
      {"http://proxy.example port", "proxy.example", 0},
      {"", "", 0},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.entry);
    const auto address = parseKdeProxyEntry(entry.entry);
    EXPECT_EQ(address.host, entry.host);
    EXPECT_EQ(address.port, entry.port);
  }
  EXPECT_THROW(kdeProxyEntry(ProxyKind::web, "proxy example", 8080), SettingsUnavailable)
      << "a blank would split the host from the port";
}

TEST(KdeProxyModel, OnlyManualProxyTypeWithAnEntryUsesAKindsProxy) {
  const KdeProxyModel model;
  const struct {
    std::optional<std::string> proxyType;
    std::optional<std::string> entry;
    bool enabled;
    const char* server;
    int port;
  } cases[] = {
      {"1", "http://proxy.example 8080", true, "proxy.example", 8080},
      {" 1 ", "http://proxy.example 8080", true, "proxy.example", 8080},
      {"1", "", false, "", 0},
      {"1", "  ", false, "", 0},
      {"1", std::nullopt, false, "", 0},
      {"0", "http://proxy.example 8080", false, "proxy.example", 8080},
      {std::nullopt, "http://proxy.example 8080", false, "proxy.example", 8080},
      {"2", "http://proxy.example 8080", false, "proxy.example", 8080},
      {"3", "http://proxy.example 8080", false, "proxy.example", 8080},
      // Under the environment type the entry names a variable, not a proxy.
      {"4", "HTTP_PROXY", false, "", 0},
      {"5", "http://proxy.example 8080", false, "proxy.example", 8080},
      {"manual", "http://proxy.example 8080", false, "proxy.example", 8080},
  };
  for (const auto kind : kKinds) {
    for (const auto& entry : cases) {
      SCOPED_TRACE(entry.proxyType.value_or("(no ProxyType)") + " " + entry.entry.value_or("(no entry)") + " " +
                   kdeProxyKey(kind));
      const KeyValues current{{kKdeProxyTypeKey, entry.proxyType}, {kdeProxyKey(kind), entry.entry}};
      EXPECT_EQ(model.kindInUse(current, kind), entry.enabled);
      EXPECT_EQ(model.queryText(current, kind), query(entry.enabled, entry.server, entry.port));
    }
  }
}

// A verb's change of the keys, from the current ones.
struct ChangeCase {
  const char* name;
  KeyValues current;
  KeyValues change;
};

TEST(KdeProxyModel, AddressChangeWritesTheKindsOwnEntryOnlyWhenItDiffers) {
  const KdeProxyModel model;
  const KeyValues current{{kKdeProxyTypeKey, "0"}, {kKdeHttpProxyKey, "http://user.example 3128"}};
  EXPECT_EQ(model.addressChange(current, ProxyKind::web, "127.0.0.1", 7890),
            (KeyValues{{kKdeHttpProxyKey, "http://127.0.0.1 7890"}}));
  EXPECT_EQ(model.addressChange(current, ProxyKind::socks, "127.0.0.1", 7890),
            (KeyValues{{kKdeSocksProxyKey, "socks://127.0.0.1 7890"}}));
  EXPECT_EQ(model.addressChange({{kKdeHttpsProxyKey, "http://127.0.0.1 7890"}}, ProxyKind::secureWeb, "127.0.0.1",
                                7890),
            KeyValues{});
}

TEST(KdeProxyModel, TurningAKindOnUsesOnlyTheKindsSetThroughTheTool) {
  const KdeProxyModel model;
  const ChangeCase cases[] = {
      {"none with entries the user kept",
       {{kKdeProxyTypeKey, "0"},
        {kKdeHttpProxyKey, "http://127.0.0.1 7890"},
        {kKdeHttpsProxyKey, "http://kept.example 3128"},
        {kKdeSocksProxyKey, std::nullopt},
        {kKdeFtpProxyKey, "http://ftp.example 21"}},
       {{kKdeProxyTypeKey, "1"}, {kKdeHttpsProxyKey, std::nullopt}, {kKdeFtpProxyKey, std::nullopt}}},
      {"no settings at all", {{kKdeProxyTypeKey, std::nullopt}}, {{kKdeProxyTypeKey, "1"}}},
      {"environment, whose entries name variables",
       {{kKdeProxyTypeKey, "4"},
        {kKdeHttpProxyKey, "http://127.0.0.1 7890"},
        {kKdeHttpsProxyKey, "HTTPS_PROXY"},
        {kKdeSocksProxyKey, "SOCKS_PROXY"}},
       {{kKdeProxyTypeKey, "1"}, {kKdeHttpsProxyKey, std::nullopt}, {kKdeSocksProxyKey, std::nullopt}}},
      {"manual already: the user's other proxies stay",
       {{kKdeProxyTypeKey, "1"}, {kKdeHttpProxyKey, "http://127.0.0.1 7890"}, {kKdeHttpsProxyKey, "http://s 1"}},
       {}},
      {"manual with the exceptions reversed",
       {{kKdeProxyTypeKey, "1"}, {kKdeHttpProxyKey, "http://127.0.0.1 7890"}, {kKdeReversedExceptionKey, "true"}},
       {{kKdeReversedExceptionKey, std::nullopt}}},
      {"manual with the exceptions not reversed",
       {{kKdeProxyTypeKey, "1"}, {kKdeHttpProxyKey, "http://127.0.0.1 7890"}, {kKdeReversedExceptionKey, "false"}},
       {}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(model.stateChange(entry.current, ProxyKind::web, true), entry.change);
  }
}

TEST(KdeProxyModel, TurningAKindOffTouchesOnlyAKindInUseAndEndsManualWithTheLastEntry) {
  const KdeProxyModel model;
  const ChangeCase cases[] = {
      {"the last kind in use",
       {{kKdeProxyTypeKey, "1"}, {kKdeHttpProxyKey, "http://127.0.0.1 7890"}},
       {{kKdeHttpProxyKey, std::nullopt}, {kKdeProxyTypeKey, "0"}}},
      {"another kind still in use",
       {{kKdeProxyTypeKey, "1"}, {kKdeHttpProxyKey, "http://127.0.0.1 7890"}, {kKdeSocksProxyKey, "socks://s 1"}},
       {{kKdeHttpProxyKey, std::nullopt}}},
      {"the user's own FTP proxy keeps manual",
       {{kKdeProxyTypeKey, "1"}, {kKdeHttpProxyKey, "http://127.0.0.1 7890"}, {kKdeFtpProxyKey, "http://f 21"}},
       {{kKdeHttpProxyKey, std::nullopt}}},
      {"a proxy the user switched off but kept",
       {{kKdeProxyTypeKey, "0"}, {kKdeHttpProxyKey, "http://kept.example 3128"}},
       {}},
      {"a configuration script", {{kKdeProxyTypeKey, "2"}, {kKdeHttpProxyKey, "http://kept.example 3128"}}, {}},
      {"manual without an entry for the kind", {{kKdeProxyTypeKey, "1"}, {kKdeSocksProxyKey, "socks://s 1"}}, {}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(model.stateChange(entry.current, ProxyKind::web, false), entry.change);
  }
}

TEST(KdeProxyModel, EveryKeyAVerbWritesIsManaged) {
  const KdeProxyModel model;
  const auto managed = model.managedKeys();
  KeyValues everything;
  for (const auto& key : managed) everything[key] = "x";
  everything[kKdeProxyTypeKey] = "0";
  everything[kKdeReversedExceptionKey] = "true";
  for (const auto kind : kKinds) {
    for (const auto& change : {model.addressChange(everything, kind, "127.0.0.1", 7890),
                               model.stateChange(everything, kind, true),
                               model.stateChange({{kKdeProxyTypeKey, "1"}, {kdeProxyKey(kind), "x"}}, kind, false)}) {
      for (const auto& [key, value] : change) {
        EXPECT_NE(std::find(managed.begin(), managed.end(), key), managed.end()) << key;
      }
    }
  }
}

}  // namespace
}  // namespace talven::desktop_networksetup
