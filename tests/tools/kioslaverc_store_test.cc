// The kioslaverc store against real files in each test's own configuration
// directories, read through KConfig and judged by KDE's own kreadconfig5.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/kde_settings.h"
#include "tests/support/syscall_failure.h"
#include "tests/support/test_support.h"
#include "tools/desktop_networksetup/kde/kioslaverc_store.h"

namespace talven::testing {
namespace {

using desktop_networksetup::KeyValues;
using desktop_networksetup::KioslavercStore;
using desktop_networksetup::SettingsUnavailable;

constexpr char kOurs[] = "http://127.0.0.1 7890";

class KioslavercStoreTest : public ::testing::Test {
 protected:
  KioslavercStoreTest()
      : variables_({{"HOME", root.path()},
                    {"XDG_CONFIG_HOME", root.path() + "/config"},
                    {"XDG_CONFIG_DIRS", root.path() + "/system"}}) {
    environment = {{"HOME", root.path()}, {"PATH", "/usr/bin:/bin"}};
    addKdeSettingsEnvironment(environment, root.path());
  }

  std::string userFile() const { return userKioslaverc(root.path()); }
  std::string userFileText() const {
    return std::filesystem::exists(userFile()) ? readFile(userFile()) : "(no file)";
  }

  TemporaryDirectory root;
  std::map<std::string, std::string> environment;

 private:
  EnvironmentScope variables_;
};

TEST_F(KioslavercStoreTest, WritesTheChangeAsKdeReadsItAndKeepsTheRestOfTheFile) {
  writeFile(userFile(),
            "[Cache]\nCacheSize=5000\n\n[Proxy Settings]\nNoProxyFor=localhost,.lan\nProxyType=0\n"
            "httpProxy=http://user.example 3128\n");
  KioslavercStore store;
  EXPECT_EQ(store.read({"ProxyType", "httpProxy", "socksProxy", "NoProxyFor"}),
            (KeyValues{{"ProxyType", "0"},
                       {"httpProxy", "http://user.example 3128"},
                       {"socksProxy", std::nullopt},
                       {"NoProxyFor", "localhost,.lan"}}));

  store.write({{"ProxyType", "1"}, {"httpProxy", kOurs}, {"socksProxy", "socks://127.0.0.1 7890"}});
  EXPECT_EQ(kreadconfig(environment, "ProxyType"), "1");
  EXPECT_EQ(kreadconfig(environment, "httpProxy"), kOurs);
  EXPECT_EQ(kreadconfig(environment, "socksProxy"), "socks://127.0.0.1 7890");
  EXPECT_EQ(kreadconfig(environment, "NoProxyFor"), "localhost,.lan");
  EXPECT_NE(userFileText().find("[Cache]\nCacheSize=5000\n"), std::string::npos) << userFileText();
  EXPECT_EQ(KioslavercStore().read({"ProxyType"}), (KeyValues{{"ProxyType", "1"}}));
}

// Bytes that are not UTF-8 would come back as U+FFFD through text: such an
// entry is read as its bytes, and written back it holds exactly those bytes
// again, as KConfig reads them.
TEST_F(KioslavercStoreTest, AnEntryThatIsNotUtf8ComesBackByteForByte) {
  const std::string latin1 = "http://caf\xe9.example 3129";
  writeFile(userFile(), "[Proxy Settings]\nProxyType=1\nhttpsProxy=" + latin1 + "\n");
  const KeyValues read = KioslavercStore().read({"httpsProxy", "ProxyType"});
  ASSERT_TRUE(read.at("httpsProxy"));
  EXPECT_EQ(desktop_networksetup::parseKdeExactEntry(*read.at("httpsProxy")), latin1);
  EXPECT_EQ(read.at("ProxyType"), "1") << "text stays text";

  KioslavercStore store;
  store.write({{"httpsProxy", kOurs}});
  EXPECT_EQ(kreadconfig(environment, "httpsProxy"), kOurs);
  store.write({{"httpsProxy", read.at("httpsProxy")}});
  EXPECT_EQ(KioslavercStore().read({"httpsProxy"}), (KeyValues{{"httpsProxy", read.at("httpsProxy")}}));
}

TEST_F(KioslavercStoreTest, AKeyWithoutValueIsDeletedNotEmptied) {
  writeFile(userFile(), "[Proxy Settings]\nProxyType=1\nftpProxy=http://ftp.example 21\nhttpProxy=\n");
  KioslavercStore store;
  EXPECT_EQ(store.read({"httpProxy", "httpsProxy"}), (KeyValues{{"httpProxy", ""}, {"httpsProxy", std::nullopt}}))
      << "an empty entry is a value; only a missing one is none";

  store.write({{"ftpProxy", std::nullopt}, {"httpProxy", std::nullopt}, {"httpsProxy", std::nullopt}});
  EXPECT_EQ(userFileText(), "[Proxy Settings]\nProxyType=1\n");
  EXPECT_EQ(kreadconfig(environment, "ftpProxy"), kKdeAbsentEntry);
  EXPECT_EQ(KioslavercStore().read({"ftpProxy"}), (KeyValues{{"ftpProxy", std::nullopt}}));
}

TEST_F(KioslavercStoreTest, AnImmutableKeyOrGroupRefusesTheWholeChangeBeforeAnythingIsWritten) {
  const struct {
    const char* name;
    const char* userFile;
    const char* systemFile;
  } cases[] = {
      {"a key of the user's file", "[Proxy Settings]\nProxyType[$i]=0\n", nullptr},
      {"the user's group", "[Proxy Settings][$i]\nProxyType=0\n", nullptr},
      {"the user's whole file", "[$i]\n[Proxy Settings]\nProxyType=0\n", nullptr},
      {"a key fixed system-wide", "[Proxy Settings]\nProxyType=0\n", "[Proxy Settings]\nProxyType[$i]=2\n"},
      {"the group fixed system-wide", "[Proxy Settings]\nProxyType=0\n", "[Proxy Settings][$i]\nProxyType=0\n"},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    writeFile(userFile(), entry.userFile);
    std::filesystem::remove(systemKioslaverc(root.path()));
    if (entry.systemFile != nullptr) writeFile(systemKioslaverc(root.path()), entry.systemFile, 0644);
    const std::string before = userFileText();
    KioslavercStore store;
    // The address comes first in the set and is not itself immutable.
    EXPECT_THROW(store.write({{"httpProxy", kOurs}, {"ProxyType", "1"}}), SettingsUnavailable);
    EXPECT_EQ(userFileText(), before);
    EXPECT_EQ(kreadconfig(environment, "httpProxy"), kKdeAbsentEntry);
  }
}

TEST_F(KioslavercStoreTest, AnImmutableKeyOutsideTheChangeLetsItThrough) {
  writeFile(systemKioslaverc(root.path()), "[Proxy Settings]\nNoProxyFor[$i]=intranet.example\n", 0644);
  KioslavercStore store;
  store.write({{"httpProxy", kOurs}});
  EXPECT_EQ(kreadconfig(environment, "httpProxy"), kOurs);
}

// An administrator's defaults (not immutable) that the user never changed:
// written back, they are defaults again rather than copies in the user's
// file, and a key put back to none over a default stays hidden as before.
TEST_F(KioslavercStoreTest, SystemWideDefaultsComeBackAsDefaults) {
  writeFile(systemKioslaverc(root.path()), "[Proxy Settings]\nProxyType=2\nProxy Config Script=http://wpad/p.pac\n",
            0644);
  writeFile(userFile(), "[Cache]\nCacheSize=5000\n\n[Proxy Settings]\nProxy Config Script[$d]\n");
  const std::string before = userFileText();
  const std::vector<std::string> keys{"ProxyType", "httpProxy", "Proxy Config Script"};
  const KeyValues remembered = KioslavercStore().read(keys);
  EXPECT_EQ(remembered, (KeyValues{{"ProxyType", "2"}, {"httpProxy", std::nullopt},
                                   {"Proxy Config Script", std::nullopt}}));

  KioslavercStore().write({{"ProxyType", "1"}, {"httpProxy", kOurs}, {"Proxy Config Script", "x"}});
  EXPECT_EQ(kreadconfig(environment, "ProxyType"), "1");
  KioslavercStore().write(remembered);
  EXPECT_EQ(userFileText(), before);
  EXPECT_EQ(kreadconfig(environment, "ProxyType"), "2");
  EXPECT_EQ(kreadconfig(environment, "Proxy Config Script"), kKdeAbsentEntry);
}

// Arguments: the configuration home and the system directories. Reports
// "refused" or "written", and how many seconds the store took to go away.
const ChildTestBody kUnwritableWrite(
    "KioslavercStore.unwritable", [](const std::vector<std::string>& arguments, ChildReport& report) {
      const EnvironmentScope variables({{"XDG_CONFIG_HOME", arguments.at(0)}, {"XDG_CONFIG_DIRS", arguments.at(1)}});
      try {
        KioslavercStore store;
        store.write({{"ProxyType", "1"}, {"httpProxy", kOurs}});
        report.add("outcome", "written");
      } catch (const SettingsUnavailable& error) {
        report.add("outcome", "refused");
        report.add("message", error.what());
      }
    });

TEST_F(KioslavercStoreTest, AFileThatCannotBeWrittenRefusesTheChangeAndLeavesNothingBehind) {
  struct Case {
    const char* name;
    std::function<std::string()> prepare;  // the configuration home
    bool needsOrdinaryUser;
  };
  const Case cases[] = {
      {"kioslaverc is a directory",
       [&] {
         std::filesystem::create_directories(root.path() + "/a/kioslaverc");
         return root.path() + "/a";
       },
       false},
      {"the configuration home lies under a regular file",
       [&] {
         writeFile(root.path() + "/b", "");
         return root.path() + "/b/config";
       },
       false},
      {"the configuration home is read-only",
       [&] {
         std::filesystem::create_directories(root.path() + "/c");
         writeFile(root.path() + "/c/kioslaverc", "[Proxy Settings]\nProxyType=0\n", 0644);
         ::chmod((root.path() + "/c").c_str(), 0555);
         return root.path() + "/c";
       },
       true},
      {"the user's file is read-only",
       [&] {
         std::filesystem::create_directories(root.path() + "/d");
         writeFile(root.path() + "/d/kioslaverc", "[Proxy Settings]\nProxyType=0\n", 0444);
         return root.path() + "/d";
       },
       true},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    if (entry.needsOrdinaryUser && ::geteuid() == 0) {
      std::cout << "[ SKIPPED  ] " << entry.name << ": root writes where permissions forbid it\n";
      continue;
    }
    const std::string home = entry.prepare();
    const std::string file = home + "/kioslaverc";
    const std::string before = std::filesystem::is_regular_file(file) ? readFile(file) : "";
    const auto outcome = kUnwritableWrite.run({home, root.path() + "/system"});
    ::chmod(home.c_str(), 0755);
    if (!outcome) continue;  // run() has failed the test and said why: a hang is a failure
    EXPECT_EQ(outcome->report.value("outcome"), "refused");
    EXPECT_NE(outcome->report.value("message").find(file), std::string::npos) << outcome->report.value("message");
    if (std::filesystem::is_regular_file(file)) {
      EXPECT_EQ(readFile(file), before);
    }
  }
}

}  // namespace
}  // namespace talven::testing
