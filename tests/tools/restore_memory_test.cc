// The restore memory: which kinds are still the tool's, what putting the
// store back writes key by key, and the careful steps that publish, replace
// and retire its file.
#include "tools/desktop_networksetup/restore_memory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>

#include "tests/support/test_support.h"
#include "tools/desktop_networksetup/gnome_proxy_model.h"
#include "tools/desktop_networksetup/network_setup_command.h"
#include "tools/desktop_networksetup/restore_memory_file.h"

namespace talven::desktop_networksetup {
namespace {

const GnomeProxyModel kModel;

KeyValues manualAt(const std::string& host, int port) {
  return {{"mode", "'manual'"}, {"http/host", gvariantStringText(host)}, {"http/port", gvariantIntegerText(port)}};
}

TEST(RestoreMemoryTest, PuttingBackRestoresOnlyKeysStillHoldingWhatTheToolWrote) {
  RestoreMemory memory;
  memory.originals = {{"mode", "'auto'"}, {"http/host", std::nullopt}, {"http/port", std::nullopt},
                      {"http/use-authentication", "true"}, {"https/host", "'user.example'"}};
  memory.written = {{"mode", "'none'"}, {"http/host", "''"}, {"http/port", "7890"},
                    {"http/use-authentication", "false"}, {"https/host", "'127.0.0.1'"}};
  const KeyValues current = {{"mode", "'none'"}, {"http/host", "''"}, {"http/port", "8080"},
                             {"http/use-authentication", "false"}, {"https/host", "'127.0.0.1'"},
                             {"autoconfig-url", "'http://wpad/'"}};
  const KeyValues expected = {{"mode", "'auto'"},                    // still ours: the original
                              {"http/host", std::nullopt},           // the user never set it: reset
                              {"http/use-authentication", "true"},   // back on
                              {"https/host", "'user.example'"}};
  // http/port: the user's 8080 since; autoconfig-url: never written.
  EXPECT_EQ(restoringChange(memory, current), expected);
}

TEST(RestoreMemoryTest, AKindIsOursOnlyWhileTurnedOnAndInUseAtTheAddressItWasTurnedOnAt) {
  RestoreMemory memory = memoryBeforeFirstChange(kModel, manualAt("proxy.example", 8080), "gnome");
  noteWrite(memory, {{"http/host", "'127.0.0.1'"}, {"http/port", "7890"}});
  const KeyValues ours = manualAt("127.0.0.1", 7890);
  EXPECT_FALSE(kindIsOurs(kModel, memory, ours, ProxyKind::web)) << "never turned on";
  noteTurnedOn(memory, kModel, ours, ProxyKind::web);
  EXPECT_TRUE(kindIsOurs(kModel, memory, ours, ProxyKind::web));
  EXPECT_TRUE(anyKindIsOurs(kModel, memory, ours));
  EXPECT_FALSE(kindIsOurs(kModel, memory, ours, ProxyKind::socks));

  KeyValues off = ours;
  off["mode"] = "'none'";
  EXPECT_FALSE(kindIsOurs(kModel, memory, off, ProxyKind::web)) << "not in use";
  EXPECT_FALSE(kindIsOurs(kModel, memory, manualAt("10.0.0.9", 7890), ProxyKind::web)) << "the user's address since";

  // The restore wrote the user's own proxy back and turned it on: not ours.
  const KeyValues usersOwn = manualAt("proxy.example", 8080);
  noteWrite(memory, {{"http/host", "'proxy.example'"}, {"http/port", "8080"}});
  noteTurnedOn(memory, kModel, usersOwn, ProxyKind::web);
  EXPECT_FALSE(kindIsOurs(kModel, memory, usersOwn, ProxyKind::web));
  // A store that follows another is told the address is our listener's.
  noteTurnedOn(memory, kModel, usersOwn, ProxyKind::web, true);
  EXPECT_TRUE(kindIsOurs(kModel, memory, usersOwn, ProxyKind::web));
  noteTurnedOff(memory, ProxyKind::web);
  EXPECT_TRUE(memory.kindsTurnedOn.empty());
}

// What a run does first with a memory: the cases a user's change or a crash
// leaves behind.
TEST(RestoreMemoryTest, ARunFirstDropsWhatTheUserOvertookAndGivesBackWhatIsNoLongerOurs) {
  const KeyValues original = {{"mode", "'auto'"}, {"http/host", "'old.example'"}, {"http/port", "3128"},
                              {"http/use-authentication", "true"}};
  RestoreMemory ours = memoryBeforeFirstChange(kModel, original, "gnome");
  const KeyValues pointed = {{"mode", "'manual'"}, {"http/host", "'127.0.0.1'"}, {"http/port", "7890"},
                             {"http/use-authentication", "false"}};
  noteWrite(ours, {{"mode", "'manual'"}, {"http/host", "'127.0.0.1'"}, {"http/port", "7890"},
                   {"http/use-authentication", "false"}});
  noteTurnedOn(ours, kModel, pointed, ProxyKind::web);
  RestoreMemory addressOnly = memoryBeforeFirstChange(kModel, original, "gnome");
  noteWrite(addressOnly, {{"http/host", "'127.0.0.1'"}, {"http/port", "7890"}});

  const struct {
    const char* name;
    const RestoreMemory& memory;
    KeyValues current;
    bool kept;
    KeyValues givingBack;
  } cases[] = {
      {"still ours", ours, pointed, true, {}},
      {"the user turned it off", ours, withChange(pointed, {{"mode", "'none'"}}), false,
       {{"http/host", "'old.example'"}, {"http/port", "3128"}, {"http/use-authentication", "true"}}},
      {"the user chose automatic setup", ours, withChange(pointed, {{"mode", "'auto'"}}), false,
       {{"http/host", "'old.example'"}, {"http/port", "3128"}, {"http/use-authentication", "true"}}},
      {"the user's own proxy, their credentials on", ours,
       withChange(pointed, {{"http/host", "'new.example'"}, {"http/use-authentication", "true"}}), false,
       {{"http/port", "3128"}}},  // manual stays, for the user's proxy
      {"a crash before the store was written", addressOnly, original, false, {}},
      {"a crash after the store was given back", ours, original, false, {}},
      {"an address not yet turned on", addressOnly, withChange(original, {{"http/host", "'127.0.0.1'"}, {"http/port", "7890"}}),
       true, {}},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    const SettledMemory settled = settleMemory(kModel, entry.memory, entry.current, false);
    EXPECT_EQ(settled.memory.has_value(), entry.kept);
    EXPECT_EQ(settled.givingBack, entry.givingBack);
  }
  // The user's host since: the port, still the tool's, is put back.
  const auto overtaken = settleMemory(kModel, ours, withChange(pointed, {{"http/host", "'new.example'"}}), false);
  EXPECT_FALSE(overtaken.memory);
  EXPECT_EQ(overtaken.givingBack, (KeyValues{{"http/port", "3128"}, {"http/use-authentication", "true"}}));
}

// A memory is published ahead of its write; a run killed in between leaves
// one that tells of a write the store never got, and only the store shows
// which of the two memories is true.
TEST(RestoreMemoryTest, AChangeInFlightCountsOnlyOnceTheStoreShowsItsWrite) {
  const KeyValues pointed = {{"mode", "'manual'"}, {"http/host", "'127.0.0.1'"}, {"http/port", "7890"},
                             {"https/host", "'127.0.0.1'"}, {"https/port", "7890"}};
  RestoreMemory before = memoryBeforeFirstChange(kModel, {{"mode", "'none'"}}, "kde");
  noteWrite(before, withChange(pointed, {}));
  noteTurnedOn(before, kModel, pointed, ProxyKind::web, true);
  noteTurnedOn(before, kModel, pointed, ProxyKind::secureWeb, true);
  // Web turned off while secure web stays ours.
  const KeyValues change = {{"http/host", "''"}, {"http/port", "0"}};
  RestoreMemory after = before;
  noteWrite(after, change);
  noteTurnedOff(after, ProxyKind::web);
  noteChangeInFlight(after, before, pointed, change);
  RestoreMemory landed = after;
  landed.changeInFlight.reset();

  const struct {
    const char* name;
    KeyValues current;
    const RestoreMemory& expected;
  } cases[] = {
      {"the write landed", withChange(pointed, change), landed},
      {"killed before the write", pointed, before},
      {"killed before the write, the user's port since", withChange(pointed, {{"http/port", "3128"}}), before},
      {"the write landed, the user's host since", withChange(pointed, {{"http/host", "'own.example'"}, {"http/port", "0"}}),
       landed},
      {"the user's own address over both", withChange(pointed, {{"http/host", "'own.example'"}, {"http/port", "3128"}}),
       landed},
  };
  for (const auto& entry : cases) {
    SCOPED_TRACE(entry.name);
    EXPECT_EQ(memoryAfterChangeInFlight(after, entry.current), entry.expected);
  }
  EXPECT_EQ(memoryAfterChangeInFlight(landed, pointed), landed) << "nothing in flight";
  // Killed before the write: web still points at our listener, and is ours.
  EXPECT_TRUE(kindIsOurs(kModel, memoryAfterChangeInFlight(after, pointed), pointed, ProxyKind::web));

  const std::string text = restoreMemoryText(after, "gnome");
  EXPECT_EQ(parseRestoreMemory(text, "gnome"), after);
  // A restore writing back a large host of the user's holds it no more
  // often in flight than after: once as the original, once as written.
  const std::string largeHost = "'" + std::string(20000, 'h') + ".example'";
  RestoreMemory usersHost = memoryBeforeFirstChange(kModel, {{"http/host", largeHost}}, "gnome");
  noteWrite(usersHost, {{"http/host", "'127.0.0.1'"}});
  RestoreMemory restoring = usersHost;
  noteWrite(restoring, {{"http/host", largeHost}});
  noteChangeInFlight(restoring, usersHost, {{"http/host", "'127.0.0.1'"}}, {{"http/host", largeHost}});
  const std::string restoringText = restoreMemoryText(restoring, "gnome");
  std::size_t copies = 0;
  for (auto at = restoringText.find(largeHost); at != std::string::npos; at = restoringText.find(largeHost, at + 1)) {
    ++copies;
  }
  EXPECT_EQ(copies, 2u);
  EXPECT_EQ(restoreMemoryText(landed, "gnome").find("changeInFlight"), std::string::npos)
      << "a memory without one is written as before";
  for (const char* broken : {
           R"({"store":"gnome","service":"gnome","originals":{},"written":{},"kindsTurnedOn":{},"kindsTakenOver":[],"changeInFlight":{}})",
           R"({"store":"gnome","service":"gnome","originals":{},"written":{},"kindsTurnedOn":{},"kindsTakenOver":[],"changeInFlight":{"earlier":{"mode":1},"written":{},"kindsTurnedOn":{},"kindsTakenOver":[]}})",
           R"({"store":"gnome","service":"gnome","originals":{},"written":{},"kindsTurnedOn":{},"kindsTakenOver":[],"changeInFlight":{"earlier":{},"written":{},"kindsTurnedOn":{"ftp":""},"kindsTakenOver":[]}})",
           R"({"store":"gnome","service":"gnome","originals":{},"written":{},"kindsTurnedOn":{},"kindsTakenOver":[],"changeInFlight":{"earlier":{},"written":{},"kindsTurnedOn":{},"kindsTakenOver":["x"]}})",
           R"({"store":"gnome","service":"gnome","originals":{},"written":{},"kindsTurnedOn":{},"kindsTakenOver":[],"more":{}})"}) {
    EXPECT_EQ(parseRestoreMemory(broken, "gnome"), std::nullopt) << broken;
  }
}

TEST(RestoreMemoryTest, TheTextComesBackAsItWasAndOnlyForItsOwnStore) {
  RestoreMemory memory = memoryBeforeFirstChange(kModel, manualAt("proxy.example", 8080), "kde");
  noteWrite(memory, {{"http/host", "'127.0.0.1'"}, {"socks/host", std::nullopt}});
  noteTurnedOn(memory, kModel, manualAt("127.0.0.1", 8080), ProxyKind::web);
  memory.kindsTakenOver.insert(ProxyKind::socks);
  const std::string text = restoreMemoryText(memory, "gnome");
  EXPECT_EQ(parseRestoreMemory(text, "gnome"), memory);
  EXPECT_EQ(parseRestoreMemory(text, "kde"), std::nullopt);
  for (const char* broken : {"", "{}", "[]", "{\"store\":\"gnome\"}",
                             R"({"store":"gnome","service":"gnome","originals":{"mode":1},"written":{},"kindsTurnedOn":{}})",
                             R"({"store":"gnome","service":"gnome","originals":{},"written":{},"kindsTurnedOn":{"ftp":""}})",
                             R"({"store":"gnome","service":"gnome","originals":{},"written":{},"kindsTurnedOn":{"web":1}})",
                             R"({"store":"gnome","service":"Gnome/x","originals":{},"written":{},"kindsTurnedOn":{}})",
                             R"({"store":"gnome","originals":{},"written":{},"kindsTurnedOn":{},"more":1})",
                             R"({"store":"gnome","service":"gnome","originals":{},"written":{},"kindsTurnedOn":[],"kindsTakenOver":[]})",
                             R"({"store":"gnome","service":"gnome","originals":{},"written":{},"kindsTurnedOn":{},"kindsTakenOver":["x"]})"}) {
    EXPECT_EQ(parseRestoreMemory(broken, "gnome"), std::nullopt) << broken;
  }
}

TEST(RestoreMemoryFileTest, ItLivesInTheUsersStateDirectory) {
  {
    const testing::EnvironmentScope scope({{"XDG_STATE_HOME", "/state/of/user"}, {"HOME", "/home/user"}});
    EXPECT_EQ(restoreMemoryPath("gnome"), "/state/of/user/talven/desktop-proxy/gnome.json");
  }
  {
    const testing::EnvironmentScope scope({{"XDG_STATE_HOME", "relative"}, {"HOME", "/home/user"}});
    EXPECT_EQ(restoreMemoryPath("kde"), "/home/user/.local/state/talven/desktop-proxy/kde.json");
  }
  const testing::EnvironmentScope scope({{"XDG_STATE_HOME", std::nullopt}, {"HOME", std::nullopt}});
  EXPECT_THROW(restoreMemoryPath("gnome"), SettingsUnavailable);
}

class RestoreMemoryFileSteps : public ::testing::Test {
 protected:
  std::string path() const { return directory.path() + "/state/talven/desktop-proxy/gnome.json"; }
  std::string text() const { return testing::readFile(path()); }
  RestoreMemory memoryWithMode(const std::string& mode) const {
    RestoreMemory memory;
    memory.service = "gnome";
    memory.originals["mode"] = mode;
    return memory;
  }
  testing::TemporaryDirectory directory;
};

TEST_F(RestoreMemoryFileSteps, PublishReplaceAndRetireLeaveOneWholeFileOrNone) {
  RestoreMemoryFile file(path(), "gnome");
  EXPECT_EQ(file.load(), std::nullopt) << "no directory yet";
  file.publishFirst(memoryWithMode("'auto'"));
  struct stat status {};
  ASSERT_EQ(::stat(path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(path()).parent_path().c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);

  RestoreMemoryFile again(path(), "gnome");
  EXPECT_EQ(again.load(), memoryWithMode("'auto'"));
  again.replace(memoryWithMode("'none'"));
  EXPECT_EQ(RestoreMemoryFile(path(), "gnome").load(), memoryWithMode("'none'"));
  again.retire();
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(path()).parent_path()),
                          std::filesystem::directory_iterator()),
            0)
      << "no temporary left behind";
}

// Two runs that both found no memory: the second must not replace the
// first's originals with values the first run wrote.
TEST_F(RestoreMemoryFileSteps, TheFirstMemoryNeverReplacesOneThatAppearedMeanwhile) {
  RestoreMemoryFile first(path(), "gnome");
  first.publishFirst(memoryWithMode("'auto'"));
  const std::string published = text();
  RestoreMemoryFile second(path(), "gnome");
  EXPECT_THROW(second.publishFirst(memoryWithMode("'manual'")), SettingsUnavailable);
  EXPECT_EQ(text(), published);
}

TEST_F(RestoreMemoryFileSteps, OnlyTheFileThisRunReadIsReplacedOrRetired) {
  RestoreMemoryFile file(path(), "gnome");
  file.publishFirst(memoryWithMode("'auto'"));
  RestoreMemoryFile reader(path(), "gnome");
  ASSERT_TRUE(reader.load());
  // Another memory takes the name after this run read it.
  RestoreMemoryFile other(path(), "gnome");
  ASSERT_TRUE(other.load());
  other.replace(memoryWithMode("'none'"));
  const std::string others = text();
  EXPECT_THROW(reader.replace(memoryWithMode("'manual'")), SettingsUnavailable);
  EXPECT_EQ(text(), others);
  EXPECT_THROW(reader.retire(), SettingsUnavailable);
  EXPECT_EQ(text(), others) << "put back, not removed";
}

TEST_F(RestoreMemoryFileSteps, AMemoryOthersCouldHaveWrittenIsNotRead) {
  RestoreMemoryFile(path(), "gnome").publishFirst(memoryWithMode("'auto'"));
  ::chmod(path().c_str(), 0620);
  EXPECT_THROW(RestoreMemoryFile(path(), "gnome").load(), SettingsUnavailable);
  ::chmod(path().c_str(), 0600);
  ::chmod(std::filesystem::path(path()).parent_path().c_str(), 0777);
  EXPECT_THROW(RestoreMemoryFile(path(), "gnome").load(), SettingsUnavailable) << "nor one in a shared directory";
  ::chmod(std::filesystem::path(path()).parent_path().c_str(), 0700);

  const std::string linked = path() + ".elsewhere";
  std::filesystem::rename(path(), linked);
  std::filesystem::create_symlink(linked, path());
  EXPECT_THROW(RestoreMemoryFile(path(), "gnome").load(), SettingsUnavailable) << "nor one through a link";
}

// A memory that does not reach the disk whole never takes the name.
TEST_F(RestoreMemoryFileSteps, ANewMemoryTakesTheNameOnlyOnceItIsComplete) {
  RestoreMemoryFile file(path(), "gnome", {.beforePublishing = [&] {
                           EXPECT_FALSE(std::filesystem::exists(path()));
                           throw SettingsUnavailable("stopped before publishing");
                         }});
  EXPECT_THROW(file.publishFirst(memoryWithMode("'auto'")), SettingsUnavailable);
  EXPECT_FALSE(std::filesystem::exists(path()));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(path()).parent_path()),
                          std::filesystem::directory_iterator()),
            0)
      << "the temporary is removed";
}

// A store in memory that, at each write, looks at the memory file as a crash
// right then would leave it.
class WatchedStore : public ProxyStore {
 public:
  WatchedStore(KeyValues& values, std::string memoryPath, std::vector<std::optional<RestoreMemory>>& seen,
               bool refuses = false)
      : values_(values), memoryPath_(std::move(memoryPath)), seen_(seen), refuses_(refuses) {}
  KeyValues read(const std::vector<std::string>& keys) const override {
    KeyValues result;
    for (const auto& key : keys) result[key] = values_.contains(key) ? values_.at(key) : std::nullopt;
    return result;
  }
  void write(const KeyValues& change) override {
    seen_.push_back(std::filesystem::exists(memoryPath_) ? RestoreMemoryFile(memoryPath_, "gnome").load() : std::nullopt);
    if (refuses_) throw SettingsUnavailable("the store refuses the change");
    for (const auto& [key, value] : change) {
      if (value) {
        values_[key] = value;
      } else {
        values_.erase(key);
      }
    }
  }

 private:
  KeyValues& values_;
  std::string memoryPath_;
  std::vector<std::optional<RestoreMemory>>& seen_;
  bool refuses_;
};

// The runner over GNOME's model alone, on a GNOME desktop, with `open` as
// its store.
NetworkSetupOptions gnomeOnly(std::function<std::unique_ptr<ProxyStore>()> open) {
  NetworkSetupOptions options;
  options.desktopService = "gnome";
  options.desktopStores = {"gnome"};
  options.stores = {StoreBinding{"gnome", &kModel, std::move(open), {}}};
  return options;
}

// Every write the memory does not yet know of would be lost to a crash just
// after it: the memory holds the originals and the value about to be written
// before the store is touched, and the last kind going off puts the store
// back in the same write that retires the memory.
TEST(RestoreMemoryRunnerTest, TheMemoryKnowsEveryWriteBeforeItIsMade) {
  testing::TemporaryDirectory directory;
  const testing::EnvironmentScope scope({{"XDG_STATE_HOME", directory.path()}});
  const std::string memoryPath = restoreMemoryPath("gnome");
  KeyValues values = {{"mode", "'auto'"}, {"autoconfig-url", "'http://wpad/'"}};
  const KeyValues before = values;
  std::vector<std::optional<RestoreMemory>> seen;
  const auto run = [&](const std::vector<std::string>& arguments) {
    std::ostringstream out, err;
    const int status = runNetworkSetupCommand(
        arguments, gnomeOnly([&] { return std::make_unique<WatchedStore>(values, memoryPath, seen); }), out, err);
    EXPECT_EQ(status, 0) << err.str();
  };

  run({"-setwebproxy", kGnomeProxyServiceName, "127.0.0.1", "7890"});
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0]);
  EXPECT_EQ(seen[0]->originals.at("mode"), "'auto'");
  EXPECT_EQ(seen[0]->originals.at("http/host"), std::nullopt);
  EXPECT_EQ(seen[0]->written.at("http/host"), "'127.0.0.1'") << "noted before it is written";

  run({"-setwebproxystate", kGnomeProxyServiceName, "on"});
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_TRUE(seen[1]);
  EXPECT_EQ(seen[1]->written.at("mode"), "'manual'");
  // While the write is made the memory also holds what it said before; once
  // the write has landed, no more.
  ASSERT_TRUE(seen[1]->changeInFlight);
  EXPECT_EQ(seen[1]->changeInFlight->earlier, (KeyValues{{"mode", "'auto'"}}));
  EXPECT_EQ(seen[1]->changeInFlight->written, seen[0]->written);
  EXPECT_EQ(values.at("mode"), "'manual'");
  const auto afterWrite = parseRestoreMemory(testing::readFile(memoryPath), "gnome");
  ASSERT_TRUE(afterWrite);
  EXPECT_FALSE(afterWrite->changeInFlight);

  // A change the store refuses leaves the memory as the last stored one.
  const std::string memoryText = testing::readFile(memoryPath);
  std::ostringstream out, err;
  EXPECT_EQ(runNetworkSetupCommand({"-setsecurewebproxy", kGnomeProxyServiceName, "127.0.0.1", "7890"},
                                   gnomeOnly([&] { return std::make_unique<WatchedStore>(values, memoryPath, seen, true); }),
                                   out, err),
            kSettingsFailure);
  EXPECT_NE(err.str().find("the store refuses the change"), std::string::npos) << err.str();
  EXPECT_EQ(testing::readFile(memoryPath), memoryText);
  seen.pop_back();

  run({"-setwebproxystate", kGnomeProxyServiceName, "off"});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_TRUE(seen[2]) << "retired only after the store is put back";
  EXPECT_EQ(values, before);
  EXPECT_FALSE(std::filesystem::exists(memoryPath));
}

}  // namespace
}  // namespace talven::desktop_networksetup
