// An installed host whose tool directory is removed while it runs (the
// package removed or upgraded under it) still quits with the tools it found
// at its start: GNOME's proxy in dconf, and KDE's kioslaverc through the KDE
// backend, come back exactly as they were, and the core is stopped.
// Run by installed_tree_test.sh with TALVEN_INSTALLED_PREFIX naming the
// installed tree (one built without a tool setting); each test damages a
// copy of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "platform/file_system.h"
#include "tests/lifecycle/desktop_host_test.h"
#include "tests/support/gnome_settings.h"
#include "tests/support/kde_settings.h"
#include "tests/support/session_bus.h"

namespace talven::lifecycle {
namespace {

class InstalledToolsRemovedTest : public DesktopHostTest<::testing::Test> {
 protected:
  void SetUp() override {
    const char* prefix = std::getenv("TALVEN_INSTALLED_PREFIX");
    if (prefix == nullptr || *prefix == '\0') GTEST_SKIP() << "needs TALVEN_INSTALLED_PREFIX: an installed tree";
    DesktopHostTest::SetUp();
    // A tree of each test's own, which it may damage: the install is
    // relocatable, so a copy is an install as good as the original.
    prefix_ = sandbox.root() + "/installed tree";
    std::filesystem::copy(prefix, prefix_,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
    sandbox.setHostProgram(prefix_ + "/bin/talven-host");
  }
  // The interface's steps through the installed tool, while it is there.
  testing::CommandResult installedTool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{toolDirectory() + "/talven-networksetup-desktop"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto environment = sandbox.environment();
    return testing::runCommand(command, &environment);
  }
  std::string toolDirectory() const { return prefix_ + "/libexec/talven"; }
  // The package's programs go while the host runs.
  void removeTheTools() {
    std::filesystem::remove_all(toolDirectory());
    ASSERT_FALSE(platform::pathEntryExists(toolDirectory()));
  }

  std::string prefix_;
};

TEST_F(InstalledToolsRemovedTest, GnomesProxyIsGivenBackExactlyByTheToolHeldAtStart) {
  testing::DconfSession dconf(sandbox.root(), sandbox.runtimeDirectory());
  auto environment = sandbox.environment();
  dconf.addEnvironment(environment);
  setEnvironment(environment);
  dconf.load("[/]\nmode='manual'\n\n[http]\nhost='proxy.example'\nport=8080\n");
  const std::string before = dconf.dump();

  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  const json saved = pointEveryKindThroughTheTool([this](const auto& arguments) { return installedTool(arguments); });
  writeSnapshot(saved);
  ASSERT_NE(dconf.dump(), before);
  removeTheTools();

  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_EQ(dconf.dump(), before) << sandbox.hostLog();
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
  EXPECT_FALSE(platform::pathEntryExists(testing::gnomeRestoreMemory(sandbox.root())));
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
}

TEST_F(InstalledToolsRemovedTest, KdesProxyIsGivenBackExactlyByTheBackendHeldAtStart) {
  testing::PrivateSessionBus bus;
  service = testing::kKdeDesktopProxyService;
  auto environment = sandbox.environment();
  testing::addKdeSettingsEnvironment(environment, sandbox.root());
  environment["DBUS_SESSION_BUS_ADDRESS"] = bus.address();
  setEnvironment(environment);
  testing::kwriteconfig(sandbox.environment(), "ProxyType", "1");
  testing::kwriteconfig(sandbox.environment(), "httpProxy", "http://proxy.example 8080");
  const std::string before = testing::readFile(testing::userKioslaverc(sandbox.root()));
  const std::string seenBefore = testing::kdeProxySettingsSeen(sandbox.environment());

  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  const pid_t core = launchCore();
  const json saved = pointEveryKindThroughTheTool([this](const auto& arguments) { return installedTool(arguments); },
                                                  service);
  writeSnapshot(saved);
  ASSERT_NE(testing::kdeProxySettingsSeen(sandbox.environment()), seenBefore);
  removeTheTools();

  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
  EXPECT_EQ(testing::readFile(testing::userKioslaverc(sandbox.root())), before) << sandbox.hostLog();
  EXPECT_EQ(testing::kdeProxySettingsSeen(sandbox.environment()), seenBefore);
  EXPECT_FALSE(platform::pathEntryExists(snapshotPath()));
  EXPECT_FALSE(platform::pathEntryExists(testing::kdeRestoreMemory(sandbox.root())));
  EXPECT_TRUE(testing::waitUntilProcessGone(core, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace talven::lifecycle
