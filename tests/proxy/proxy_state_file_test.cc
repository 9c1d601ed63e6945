#include "proxy/proxy_state_file.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/directories.h"
#include "proxy/proxy_restore.h"
#include "proxy/proxy_restore_log.h"
#include "tests/proxy/proxy_test_support.h"

namespace talven::proxy {
namespace {

using talven::testing::LogCapture;
using talven::testing::PrivateApplicationSupport;
using talven::testing::reported;
using talven::testing::ScopedEnvironmentVariable;
using talven::testing::TemporaryDirectory;
using talven::testing::writeFile;

constexpr const char kSnapshotText[] =
    R"({"_ownedProxyHost":"127.0.0.1","_ownedProxyPort":7890,"Wi-Fi":{)"
    R"("web":{"enabled":false,"server":"","port":0},"secureWeb":{"enabled":false,"server":"","port":0},)"
    R"("socks":{"enabled":false,"server":"","port":0}}})";

void makeDirectories(const std::string& path) {
  std::string partial;
  for (std::size_t start = 1; start <= path.size();) {
    const auto end = path.find('/', start);
    partial = path.substr(0, end);
    ::mkdir(partial.c_str(), 0700);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// Writes a snapshot at Application Support + `relative`, directories included.
std::string placeSnapshot(const PrivateApplicationSupport& applicationSupport, const std::string& relative,
                          const std::string& text = kSnapshotText, unsigned mode = 0600) {
  const std::string path = applicationSupport.path() + "/" + relative;
  makeDirectories(platform::parentDirectory(path));
  writeFile(path, text, mode);
  return path;
}

bool exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

std::set<std::string> entriesOf(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

std::string bundleRelativePath() {
  return platform::bundleIdentifier().value_or("no-bundle") + "/TALVEN/system_proxy.json";
}

class ProxyStateFileSearch : public ::testing::Test {
 protected:
  PrivateApplicationSupport applicationSupport;
};

TEST_F(ProxyStateFileSearch, TheFirstCandidateWinsThenTheBundleCandidateThenTheDeepSearch) {
  EXPECT_EQ(findProxyStateFile(), std::nullopt);
  const auto deep = placeSnapshot(applicationSupport, "Other App/TALVEN/system_proxy.json");
  EXPECT_EQ(findProxyStateFile(), deep);
  if (platform::bundleIdentifier()) {
    const auto bundle = placeSnapshot(applicationSupport, bundleRelativePath());
    EXPECT_EQ(findProxyStateFile(), bundle);
  }
  const auto first = placeSnapshot(applicationSupport, "TALVEN/system_proxy.json");
  EXPECT_EQ(findProxyStateFile(), first);
}

// The start's search: the same candidates in the same order, and nothing
// below them, however deep a snapshot lies elsewhere.
TEST_F(ProxyStateFileSearch, TheFixedPlacesAloneAreLookedAtForTheStart) {
  const auto deep = placeSnapshot(applicationSupport, "Other App/TALVEN/system_proxy.json");
  EXPECT_EQ(findProxyStateFileAtFixedPlaces(), std::nullopt);
  EXPECT_EQ(findProxyStateFile(), deep);
  if (platform::bundleIdentifier()) {
    const auto bundle = placeSnapshot(applicationSupport, bundleRelativePath());
    EXPECT_EQ(findProxyStateFileAtFixedPlaces(), bundle);
  }
  // Present by lstat, so the safe open refuses it and the restore fails closed.
  ::mkdir((applicationSupport.path() + "/TALVEN").c_str(), 0700);
  ASSERT_EQ(::symlink("nowhere", applicationSupport.firstCandidate().c_str()), 0);
  EXPECT_EQ(findProxyStateFileAtFixedPlaces(), applicationSupport.firstCandidate());
  ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", std::nullopt);
  ScopedEnvironmentVariable home("HOME", std::string("relative/home"));
  EXPECT_EQ(findProxyStateFileAtFixedPlaces(), std::nullopt);
}

TEST_F(ProxyStateFileSearch, CandidatesAreTheTwoFixedPlacesInOrder) {
  EXPECT_EQ(proxyStateFileCandidates("/data", std::string("org.example.app")),
            (std::vector<std::string>{"/data/TALVEN/system_proxy.json",
                                      "/data/org.example.app/TALVEN/system_proxy.json"}));
  EXPECT_EQ(proxyStateFileCandidates("/data", std::nullopt),
            (std::vector<std::string>{"/data/TALVEN/system_proxy.json"}));
  EXPECT_EQ(talvenDirectoryCandidates("/data/", std::string("org.example.app")),
            (std::vector<std::string>{"/data/TALVEN", "/data/org.example.app/TALVEN"}));
}

TEST_F(ProxyStateFileSearch, ASymbolicLinkAtTheFirstCandidateIsFoundRefusedAndLeftInPlace) {
  const auto target = placeSnapshot(applicationSupport, "elsewhere/system_proxy.json");
  const auto candidate = applicationSupport.firstCandidate();
  ASSERT_EQ(::symlink(target.c_str(), candidate.c_str()), 0);
  EXPECT_EQ(findProxyStateFile(), candidate);
  EXPECT_FALSE(readProxyStateSnapshot(candidate));

  LogCapture log;
  EXPECT_FALSE(reported(restoreSavedProxyState(std::nullopt)));
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[AppDelegate] Proxy restore state is not a safe readable regular file"});
  EXPECT_TRUE(exists(candidate));
  EXPECT_TRUE(exists(target));
}

// A host out of descriptors cannot open the snapshot: the restore fails and
// keeps it, and the log names the reason instead of calling the file unsafe.
TEST_F(ProxyStateFileSearch, ASnapshotTheHostHasNoDescriptorToOpenIsKeptAndTheLogSaysWhy) {
  if (const char* reason = talven::testing::DescriptorsTaken::unavailableReason()) GTEST_SKIP() << reason;
  const auto candidate = applicationSupport.firstCandidate();
  placeSnapshot(applicationSupport, "TALVEN/system_proxy.json");
  ASSERT_TRUE(exists(candidate));
  LogCapture log;
  {
    const talven::testing::DescriptorsTaken taken;
    ASSERT_TRUE(taken.ready());
    EXPECT_FALSE(reported(restoreSavedProxyState(std::nullopt)));
  }
  EXPECT_EQ(log.lines(), std::vector<std::string>{"[AppDelegate] Proxy restore state could not be read: "
                                                  "Too many open files; preserving it"});
  EXPECT_TRUE(exists(candidate));
  EXPECT_TRUE(readProxyStateSnapshot(candidate)) << "the file itself was fine";
}

// A TALVEN folder kept elsewhere behind a link is read through the link and
// must be retired through it as well; only a linked file is refused.
TEST_F(ProxyStateFileSearch, ASnapshotInALinkedTalvenDirectoryIsRestoredAndRetired) {
  TemporaryDirectory elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (applicationSupport.path() + "/TALVEN").c_str()), 0);
  writeFile(elsewhere.file("system_proxy.json"), kSnapshotText);
  ProxyRestoreOptions options;
  options.proxyCommandRunner = [](const std::string&, const std::vector<std::string>& arguments) {
    return ProxyCommandResult{true, arguments[0].starts_with("-get") ? std::optional<std::string>("Enabled: No\n")
                                                                     : std::nullopt};
  };
  LogCapture log;
  EXPECT_TRUE(reported(restoreSavedProxyState(std::nullopt, options)));
  EXPECT_TRUE(log.lines().empty()) << log.lines().front();
  EXPECT_FALSE(exists(elsewhere.file("system_proxy.json")));
  EXPECT_TRUE(exists(applicationSupport.path() + "/TALVEN"));
}

TEST_F(ProxyStateFileSearch, ADanglingLinkAtTheFirstCandidateCountsAsPresent) {
  const auto candidate = applicationSupport.firstCandidate();
  ASSERT_EQ(::symlink("/nonexistent/system_proxy.json", candidate.c_str()), 0);
  placeSnapshot(applicationSupport, "deep/TALVEN/system_proxy.json");
  EXPECT_EQ(findProxyStateFile(), candidate);
}

// Run as another user, the search must return the candidate it cannot rule
// out instead of passing over it to the snapshot further down.
TEST_F(ProxyStateFileSearch, ACandidateWhoseLstatFailsWithEaccesIsReturnedNotSkipped) {
  const std::string root = platform::parentDirectory(applicationSupport.path());
  const auto candidate = applicationSupport.firstCandidate();
  const auto reachable = placeSnapshot(applicationSupport, "reachable/TALVEN/system_proxy.json");
  for (const auto& directory : {root, applicationSupport.path(), applicationSupport.path() + "/reachable",
                                applicationSupport.path() + "/reachable/TALVEN"}) {
    ::chmod(directory.c_str(), 0755);
  }
  ::chmod((applicationSupport.path() + "/TALVEN").c_str(), 0700);

  if (::geteuid() != 0) {
    ::chmod((applicationSupport.path() + "/TALVEN").c_str(), 0);
    EXPECT_EQ(findProxyStateFile(), candidate);
    return;
  }
  int results[2];
  ASSERT_EQ(::pipe2(results, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    struct stat info {};
    if (::lstat(candidate.c_str(), &info) == 0 || errno != EACCES) ::_exit(3);
    const std::string found = findProxyStateFile().value_or("(none)");
    ::write(results[1], found.data(), found.size());
    ::_exit(0);
  }
  ::close(results[1]);
  std::string found;
  char buffer[4096];
  for (ssize_t count; (count = ::read(results[0], buffer, sizeof buffer)) > 0;) found.append(buffer, count);
  ::close(results[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot switch to user 65534 here";
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the candidate was not unreadable to user 65534";
  EXPECT_EQ(found, candidate);
  EXPECT_NE(found, reachable);
}

TEST_F(ProxyStateFileSearch, TheDeepSearchFindsANestedSnapshotButNothingBelowHiddenEntries) {
  placeSnapshot(applicationSupport, ".hidden/TALVEN/system_proxy.json");
  placeSnapshot(applicationSupport, "a/.cache/TALVEN/system_proxy.json");
  placeSnapshot(applicationSupport, "a/.TALVEN/system_proxy.json");
  placeSnapshot(applicationSupport, "a/TALVENX/system_proxy.json");
  placeSnapshot(applicationSupport, "a/XTALVEN/system_proxy.json");
  placeSnapshot(applicationSupport, "a/system_proxy.json");
  placeSnapshot(applicationSupport, "a/TALVEN/.system_proxy.json");
  placeSnapshot(applicationSupport, "a/TALVEN/system_proxy.json.bak");
  // A linked directory is reported as a link and never entered.
  TemporaryDirectory outside;
  ::mkdir(outside.file("TALVEN").c_str(), 0700);
  writeFile(outside.file("TALVEN/system_proxy.json"), kSnapshotText);
  ASSERT_EQ(::symlink(outside.path().c_str(), (applicationSupport.path() + "/linked").c_str()), 0);
  EXPECT_EQ(findProxyStateFile(), std::nullopt);

  const auto nested = placeSnapshot(applicationSupport, "b/c/d/TALVEN/system_proxy.json");
  EXPECT_EQ(findProxyStateFile(), nested);
}

// Only hidden entries are passed over. A snapshot in the desktop's Trash is
// still restored where it points at us; passing over it would leave the
// system proxy pointing at a stopped core.
TEST_F(ProxyStateFileSearch, TheDeepSearchLooksInTheTrashLikeAnyOtherFolder) {
  const auto trashed = placeSnapshot(applicationSupport, "Trash/files/TALVEN/system_proxy.json");
  EXPECT_EQ(findProxyStateFile(), trashed);
}

TEST_F(ProxyStateFileSearch, NoApplicationSupportMeansNoFile) {
  placeSnapshot(applicationSupport, "TALVEN/system_proxy.json");
  ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", std::nullopt);
  ScopedEnvironmentVariable home("HOME", std::string("relative/home"));
  EXPECT_EQ(platform::applicationSupportDirectory(), std::nullopt);
  EXPECT_EQ(findProxyStateFile(), std::nullopt);
}

TEST_F(ProxyStateFileSearch, AnApplicationSupportThatCannotBeWalkedGivesNone) {
  ScopedEnvironmentVariable dataHome("XDG_DATA_HOME", applicationSupport.path() + "/missing");
  EXPECT_EQ(findProxyStateFile(), std::nullopt);
  EXPECT_EQ(findProxyStateFileBelow("/nonexistent"), std::nullopt);
}

class ProxyStateFileReading : public ::testing::Test {
 protected:
  TemporaryDirectory directory;
  std::string path = directory.file("system_proxy.json");
};

TEST_F(ProxyStateFileReading, ReadsTheWholeFileAndKeepsItsStatusAndDescriptor) {
  writeFile(path, kSnapshotText);
  const auto snapshot = readProxyStateSnapshot(path);
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(std::string(snapshot->data.begin(), snapshot->data.end()), kSnapshotText);
  EXPECT_TRUE(snapshot->descriptor.valid());
  EXPECT_EQ(snapshot->fileInfo.size, static_cast<std::int64_t>(std::string(kSnapshotText).size()));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(snapshot->fileInfo.inode, info.st_ino);
}

TEST_F(ProxyStateFileReading, SizeMustBeFromOneByteToOneMebibyte) {
  const struct {
    std::size_t size;
    bool accepted;
  } cases[] = {{0, false}, {1, true}, {1'048'576, true}, {1'048'577, false}};
  for (const auto& c : cases) {
    const std::string contents(c.size, 'x');
    writeFile(path, contents);
    const auto snapshot = readProxyStateSnapshot(path);
    EXPECT_EQ(static_cast<bool>(snapshot), c.accepted) << c.size;
    if (snapshot) {
      EXPECT_EQ(snapshot->data.size(), c.size);
    }
  }
}

TEST_F(ProxyStateFileReading, FilesWritableByGroupOrOthersAreRefused) {
  const struct {
    unsigned mode;
    bool accepted;
  } cases[] = {{0620, false}, {0602, false}, {0622, false}, {0666, false},
               {0644, true},  {0600, true},  {0400, true},  {0755, true}};
  for (const auto& c : cases) {
    // A fresh file each time: only root could rewrite the 0400 one in place.
    ::unlink(path.c_str());
    writeFile(path, kSnapshotText, c.mode);
    EXPECT_EQ(static_cast<bool>(readProxyStateSnapshot(path)), c.accepted) << std::oct << c.mode;
  }
}

TEST_F(ProxyStateFileReading, OnlyARegularFileOfTheUserWithOneLinkIsRead) {
  EXPECT_FALSE(readProxyStateSnapshot(path)) << "missing";
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  EXPECT_FALSE(readProxyStateSnapshot(path)) << "directory";
  ::rmdir(path.c_str());
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_FALSE(readProxyStateSnapshot(path)) << "a FIFO, refused without waiting for a writer";
  ::unlink(path.c_str());

  writeFile(directory.file("real.json"), kSnapshotText);
  ASSERT_EQ(::symlink(directory.file("real.json").c_str(), path.c_str()), 0);
  EXPECT_FALSE(readProxyStateSnapshot(path)) << "symbolic link";
  ::unlink(path.c_str());

  writeFile(path, kSnapshotText);
  ASSERT_EQ(::link(path.c_str(), directory.file("second-name.json").c_str()), 0);
  EXPECT_FALSE(readProxyStateSnapshot(path)) << "a second hard link before reading";
  ::unlink(directory.file("second-name.json").c_str());
  EXPECT_TRUE(readProxyStateSnapshot(path)) << "one link again";
}

TEST_F(ProxyStateFileReading, AnotherUsersFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  writeFile(path, kSnapshotText);
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(readProxyStateSnapshot(path));
}

TEST_F(ProxyStateFileReading, TheDescriptorClosesWithTheSnapshotOnEveryPath) {
  writeFile(path, kSnapshotText);
  const int before = talven::testing::openDescriptorCount();
  { EXPECT_TRUE(readProxyStateSnapshot(path)); }
  writeFile(path, kSnapshotText, 0622);
  EXPECT_FALSE(readProxyStateSnapshot(path));
  writeFile(path, "", 0600);
  EXPECT_FALSE(readProxyStateSnapshot(path));
  EXPECT_EQ(talven::testing::openDescriptorCount(), before);
}

class ProxyStateFileRemoval : public ProxyStateFileReading {
 protected:
  static constexpr const char kNewerText[] = R"({"generation":"newer"})";
  static constexpr const char kNewestText[] = R"({"generation":"newest"})";

  ProxyStateFileSnapshot read() {
    writeFile(path, kSnapshotText);
    auto snapshot = readProxyStateSnapshot(path);
    if (!snapshot) throw std::runtime_error("snapshot not readable");
    return std::move(*snapshot);
  }
  // What a writer does: a complete new file renamed over the name.
  void replaceWith(const std::string& text) {
    writeFile(directory.file("writer.tmp"), text);
    ASSERT_EQ(::rename(directory.file("writer.tmp").c_str(), path.c_str()), 0);
  }

  TemporaryDirectory linkedDirectory;
};

TEST_F(ProxyStateFileRemoval, TheUnchangedFileIsUnlinked) {
  const auto snapshot = read();
  const auto retirement = removeProxyStateSnapshot(snapshot, path);
  EXPECT_TRUE(retirement);
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(retirement.strandedName, "");
  EXPECT_TRUE(retirement.directoryFlush);
}

TEST_F(ProxyStateFileRemoval, ASecondHardLinkMadeAfterReadingKeepsBothNames) {
  const auto snapshot = read();
  ASSERT_EQ(::link(path.c_str(), directory.file("second-name.json").c_str()), 0);
  EXPECT_FALSE(removeProxyStateSnapshot(snapshot, path));
  EXPECT_TRUE(exists(path));
  EXPECT_TRUE(exists(directory.file("second-name.json")));
}

TEST_F(ProxyStateFileRemoval, AReplacementUnderTheSameNameIsNeverUnlinkedNorMoved) {
  const auto snapshot = read();
  writeFile(directory.file("new.json"), kSnapshotText);
  ASSERT_EQ(::rename(directory.file("new.json").c_str(), path.c_str()), 0);
  // Not even moved aside and back: the directory sees no rename at all.
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, directory.path().c_str(), IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE), 0);
  EXPECT_FALSE(removeProxyStateSnapshot(snapshot, path));
  alignas(inotify_event) char events[4096];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the directory changed";
  ::close(watch);
  EXPECT_EQ(talven::testing::readFile(path), kSnapshotText);
}

TEST_F(ProxyStateFileRemoval, AFileRewrittenInPlaceIsNeverUnlinked) {
  const auto snapshot = read();
  // The same size, written a little later than the copy that was read.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int descriptor = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(::pwrite(descriptor, "{", 1, 0), 1);
    ::close(descriptor);
    struct stat info {};
    ::stat(path.c_str(), &info);
    if (info.st_mtim.tv_sec != snapshot.fileInfo.modificationTime.seconds ||
        info.st_mtim.tv_nsec != snapshot.fileInfo.modificationTime.nanoseconds) {
      break;
    }
  }
  EXPECT_FALSE(removeProxyStateSnapshot(snapshot, path));
  EXPECT_TRUE(exists(path));
}

TEST_F(ProxyStateFileRemoval, AFileMadeWritableByOthersAfterReadingIsKept) {
  const auto snapshot = read();
  ASSERT_EQ(::chmod(path.c_str(), 0602), 0);
  EXPECT_FALSE(removeProxyStateSnapshot(snapshot, path));
  EXPECT_TRUE(exists(path));
}

TEST_F(ProxyStateFileRemoval, UnusableNamesAndALinkedLastComponentAreRefused) {
  const auto snapshot = read();
  EXPECT_FALSE(removeProxyStateSnapshot(snapshot, path + "/"));
  EXPECT_FALSE(removeProxyStateSnapshot(snapshot, directory.path() + "/."));
  EXPECT_FALSE(removeProxyStateSnapshot(snapshot, directory.path() + "/.."));
  EXPECT_FALSE(removeProxyStateSnapshot(snapshot, directory.file("missing/system_proxy.json")));
  // A link to the file read is not that file: neither it nor its target goes.
  ASSERT_EQ(::symlink(path.c_str(), directory.file("link.json").c_str()), 0);
  EXPECT_FALSE(removeProxyStateSnapshot(snapshot, directory.file("link.json")));
  EXPECT_TRUE(exists(directory.file("link.json")));
  EXPECT_TRUE(exists(path));
  EXPECT_EQ(entriesOf(directory.path()), (std::set<std::string>{"link.json", "system_proxy.json"}));
  EXPECT_TRUE(removeProxyStateSnapshot(snapshot, path));
}

// The read resolves a linked parent directory, so the retirement must reach
// the file through it too, or the snapshot could never be retired.
TEST_F(ProxyStateFileRemoval, AFileReadThroughALinkedDirectoryIsRetiredThroughIt) {
  ASSERT_EQ(::symlink(directory.path().c_str(), linkedDirectory.file("TALVEN").c_str()), 0);
  const std::string linkedPath = linkedDirectory.file("TALVEN/system_proxy.json");
  writeFile(path, kSnapshotText);
  const auto snapshot = readProxyStateSnapshot(linkedPath);
  ASSERT_TRUE(snapshot);
  EXPECT_TRUE(removeProxyStateSnapshot(*snapshot, linkedPath));
  EXPECT_FALSE(exists(path));
  EXPECT_TRUE(exists(linkedDirectory.file("TALVEN"))) << "the link itself stays";
}

// A writer renames its new snapshot over the name after the name was checked
// and before it is moved aside: what is moved is the writer's file, which
// must get its name back rather than be unlinked.
TEST_F(ProxyStateFileRemoval, AFileRenamedOverTheNameJustBeforeItIsMovedAsideIsPutBack) {
  const auto snapshot = read();
  ProxyStateRetirementHooks hooks;
  hooks.beforeMovingAside = [&] { replaceWith(kNewerText); };
  const auto retirement = removeProxyStateSnapshot(snapshot, path, hooks);
  EXPECT_FALSE(retirement);
  EXPECT_EQ(talven::testing::readFile(path), kNewerText);
  EXPECT_EQ(entriesOf(directory.path()), std::set<std::string>{"system_proxy.json"}) << "nothing left aside";
  EXPECT_EQ(retirement.strandedName, "");
}

// The name is free while the file read sits under its private name; a writer
// that publishes then keeps its file, and the retirement reports that the
// name was taken.
TEST_F(ProxyStateFileRemoval, AWriterThatTakesTheFreedNameKeepsItsFile) {
  const auto snapshot = read();
  ProxyStateRetirementHooks hooks;
  hooks.afterMovingAside = [&](const std::string&) { replaceWith(kNewerText); };
  EXPECT_FALSE(removeProxyStateSnapshot(snapshot, path, hooks));
  EXPECT_EQ(talven::testing::readFile(path), kNewerText);
  EXPECT_EQ(entriesOf(directory.path()), std::set<std::string>{"system_proxy.json"}) << "the file read is gone";
  const auto info = platform::statusOfDescriptor(snapshot.descriptor.get());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->linkCount, 0u);
}

// Two writers' files in the window: the one moved aside cannot have its name
// back, because a newer one holds it. Neither is removed.
TEST_F(ProxyStateFileRemoval, AWriterFileThatCannotGetItsNameBackIsKeptUnderTheHiddenName) {
  const auto snapshot = read();
  ProxyStateRetirementHooks hooks;
  std::string aside;
  hooks.beforeMovingAside = [&] { replaceWith(kNewerText); };
  hooks.afterMovingAside = [&](const std::string& asideName) {
    aside = asideName;
    replaceWith(kNewestText);
  };
  ProxyRestoreResult refused;
  refused.outcome = ProxyRestoreOutcome::retirementRefused;
  refused.retirement = removeProxyStateSnapshot(snapshot, path, hooks);
  EXPECT_FALSE(refused.retirement);
  EXPECT_EQ(talven::testing::readFile(path), kNewestText);
  ASSERT_TRUE(aside.starts_with(".system_proxy.json.retiring-")) << aside;
  EXPECT_EQ(talven::testing::readFile(directory.file(aside)), kNewerText);
  EXPECT_EQ(refused.retirement.strandedName, aside);
  // The restore that met it reports the stranded file before its refusal.
  EXPECT_EQ(proxyRestoreLogLines(refused),
            (std::vector<std::string>{"[AppDelegate] Replaced proxy restore state could not be put back; preserving "
                                      "it under a hidden name",
                                      "[AppDelegate] Proxy restore state identity changed before removal"}));
}

// A second name made for the file in the last moment survives the unlink;
// the retirement then reports failure, as the file is not gone.
TEST_F(ProxyStateFileRemoval, ASecondNameMadeJustBeforeTheUnlinkFailsTheRetirement) {
  const auto snapshot = read();
  ProxyStateRetirementHooks hooks;
  hooks.beforeUnlinking = [&](const std::string& asideName) {
    ASSERT_EQ(::link(directory.file(asideName).c_str(), directory.file("kept.json").c_str()), 0);
  };
  EXPECT_FALSE(removeProxyStateSnapshot(snapshot, path, hooks));
  EXPECT_EQ(talven::testing::readFile(directory.file("kept.json")), kSnapshotText);
  EXPECT_FALSE(exists(path));
}

// A writer that keeps replacing the snapshot against retirements of whatever
// was read last: every file it publishes is replaced by the writer itself,
// or was read before it went, or is there at the end. A retirement that
// removed a file nobody had read would have lost a writer's snapshot.
TEST_F(ProxyStateFileRemoval, AWriterReplacingTheSnapshotNeverLosesAFileToRetirement) {
  constexpr int kWrites = 3000;
  std::atomic<bool> writerDone{false};
  std::set<std::string> replacedByWriter;
  std::thread writer([&] {
    const std::string pending = directory.file(".writer-pending");
    for (int index = 0; index < kWrites; ++index) {
      writeFile(pending, "{\"generation\":" + std::to_string(index) + "}");
      // The exchange tells the writer exactly which file it replaced.
      for (;;) {
        if (::renameat2(AT_FDCWD, pending.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
          replacedByWriter.insert(talven::testing::readFile(pending));
          ::unlink(pending.c_str());
          break;
        }
        if (errno == ENOENT &&
            ::renameat2(AT_FDCWD, pending.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
          break;
        }
        if (errno != ENOENT && errno != EEXIST) {
          ADD_FAILURE() << "the writer failed: " << std::strerror(errno);
          writerDone = true;
          return;
        }
      }
    }
    writerDone = true;
  });
  std::set<std::string> readByRetirement;
  int retired = 0;
  while (!writerDone) {
    const auto snapshot = readProxyStateSnapshot(path);
    if (!snapshot) continue;
    readByRetirement.emplace(snapshot->data.begin(), snapshot->data.end());
    if (removeProxyStateSnapshot(*snapshot, path)) ++retired;
  }
  writer.join();
  // What is still there: the last file, and any file moved aside while the
  // writer published twice, kept because its name was taken again.
  std::set<std::string> stillThere;
  for (const auto& name : entriesOf(directory.path())) {
    EXPECT_TRUE(name == "system_proxy.json" || name.starts_with(".system_proxy.json.retiring-")) << name;
    stillThere.insert(talven::testing::readFile(directory.file(name)));
  }
  for (int index = 0; index < kWrites; ++index) {
    const std::string text = "{\"generation\":" + std::to_string(index) + "}";
    EXPECT_TRUE(replacedByWriter.contains(text) || readByRetirement.contains(text) || stillThere.contains(text))
        << "generation " << index << " was lost";
  }
  EXPECT_GT(retired, 0) << "the retirement never won a round";
}

TEST(ProxyStateFileInfo, AnyDifferenceFromTheFileAsReadIsAMismatch) {
  platform::FileStatus expected;
  expected.device = 1;
  expected.inode = 2;
  expected.mode = 0100600;
  expected.linkCount = 1;
  expected.ownerId = platform::effectiveUserId();
  expected.size = 10;
  expected.modificationTime = {100, 5};
  expected.statusChangeTime = {100, 6};
  EXPECT_TRUE(proxyStateFileInfo(expected, expected));
  EXPECT_TRUE(proxyStateFileInfo([&] { auto s = expected; s.mode = 0100644; return s; }(), expected))
      << "readable by others is fine";

  const std::function<void(platform::FileStatus&)> changes[] = {
      [](auto& s) { s.device = 9; },
      [](auto& s) { s.inode = 9; },
      [](auto& s) { s.mode = 0040700; },
      [](auto& s) { s.mode = 0120777; },
      [](auto& s) { s.mode = 0100620; },
      [](auto& s) { s.mode = 0100602; },
      [](auto& s) { s.ownerId += 1; },
      [](auto& s) { s.linkCount = 2; },
      [](auto& s) { s.linkCount = 0; },
      [](auto& s) { s.size = 11; },
      [](auto& s) { s.modificationTime.seconds += 1; },
      [](auto& s) { s.modificationTime.nanoseconds += 1; },
      [](auto& s) { s.statusChangeTime.seconds += 1; },
      [](auto& s) { s.statusChangeTime.nanoseconds += 1; },
  };
  for (std::size_t index = 0; index < std::size(changes); ++index) {
    auto current = expected;
    changes[index](current);
    EXPECT_FALSE(proxyStateFileInfo(current, expected)) << "change " << index;
  }
  // The owner must be the effective user now, not merely the one recorded.
  auto foreign = expected;
  foreign.ownerId = platform::effectiveUserId() + 1;
  EXPECT_FALSE(proxyStateFileInfo(foreign, foreign));
}

}  // namespace
}  // namespace talven::proxy
