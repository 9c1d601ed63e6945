// The PID record store against real files in temporary directories.
#include "core/pid_record_store.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/pid_record.h"
#include "core/runtime_directory.h"
#include "tests/support/syscall_failure.h"
#include "tests/support/test_support.h"

namespace talven::core {
namespace {

using testing::ChildReport;
using testing::ChildTestBody;
using testing::LogCapture;
using testing::SystemCallFailure;
using testing::TemporaryDirectory;

const std::string kRecordText = "v2 812 17 0\n";

// The record of the runtime directory at `directory`.
PidRecordLocation recordIn(const std::string& directory) { return RuntimeDirectory::at(directory).pidRecord; }

std::set<std::string> entriesOf(const std::string& directory) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.insert(entry.path().filename());
  return names;
}

struct FileIdentity {
  ino_t inode;
  std::string contents;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return {info.st_ino, testing::readFile(path)};
}

// Runs a publication that must fail; returns its error.
platform::DescribedError publicationError(const std::string& text, const PidRecordLocation& record,
                                          const PidRecordContentsWriter& writer = writeAllPidRecordBytes) {
  if (auto failure = writePidRecordAtomically(text, record, writer)) return *failure;
  ADD_FAILURE() << "publication of " << record.path() << " succeeded";
  return {};
}

class UmaskScope {
 public:
  explicit UmaskScope(mode_t mask) : previous_(::umask(mask)) {}
  ~UmaskScope() { ::umask(previous_); }

 private:
  mode_t previous_;
};

TEST(PidRecordPublication, LeavesExactlyTheOwnerPrivateRecordWhateverTheUmask) {
  for (const mode_t mask : {0000, 0022, 0077, 0777, 0266}) {
    SCOPED_TRACE(mask);
    TemporaryDirectory runtime;
    testing::writeFile(runtime.file("VeyraCore"), "core", 0755);
    const auto before = entriesOf(runtime.path());
    const int descriptors = testing::openDescriptorCount();
    {
      UmaskScope scope(mask);
      EXPECT_FALSE(writePidRecordAtomically(kRecordText, recordIn(runtime.path())));
    }
    auto expected = before;
    expected.insert("VeyraCore.pid");
    EXPECT_EQ(entriesOf(runtime.path()), expected);
    struct stat info {};
    ASSERT_EQ(::lstat(runtime.file("VeyraCore.pid").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, ::geteuid());
    EXPECT_EQ(info.st_nlink, 1u);
    EXPECT_EQ(testing::readFile(runtime.file("VeyraCore.pid")), kRecordText);
    EXPECT_EQ(testing::openDescriptorCount(), descriptors);
  }
}

TEST(PidRecordPublication, NeverReplacesAnExistingRecordAndLeavesNoTemporaryFile) {
  TemporaryDirectory runtime;
  const std::string record = runtime.file("VeyraCore.pid");
  testing::writeFile(record, "v2 900 1 1\n");
  const auto existing = identityOf(record);
  const auto before = entriesOf(runtime.path());
  const int descriptors = testing::openDescriptorCount();

  const auto error = publicationError(kRecordText, recordIn(runtime.path()));
  EXPECT_EQ(error.errorNumber, EEXIST);
  EXPECT_EQ(error.description, "VeyraCore PID record could not be published exclusively");
  EXPECT_EQ(identityOf(record), existing);
  EXPECT_EQ(entriesOf(runtime.path()), before);
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

// A directory of another user never receives a record, whatever its mode.
TEST(PidRecordPublication, RefusesADirectoryOfAnotherOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "chown to another owner needs root";
  TemporaryDirectory scratch;
  const std::string foreign = scratch.file("foreign");
  std::filesystem::create_directory(foreign);
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  std::filesystem::permissions(foreign, std::filesystem::perms::all);
  const auto error = publicationError(kRecordText, recordIn(foreign));
  EXPECT_EQ(error.description, "VeyraCore runtime directory ownership could not be confirmed");
  EXPECT_EQ(error.errorNumber, EPERM);
  EXPECT_TRUE(entriesOf(foreign).empty());
}

// Only a real directory receives a record; a link to one, a file, a FIFO
// (opened without waiting for a writer) and a missing directory are refused
// before anything is created.
TEST(PidRecordPublication, RefusesDirectoriesThatAreNotSafelyOurs) {
  TemporaryDirectory scratch;
  const std::string target = scratch.file("target");
  std::filesystem::create_directory(target);
  std::filesystem::create_directory_symlink(target, scratch.file("link"));
  testing::writeFile(scratch.file("file"), "x");
  ASSERT_EQ(::mkfifo(scratch.file("fifo").c_str(), 0600), 0);

  const struct {
    const char* name;
    std::string directory;
    const char* description;
    int code;
  } cases[] = {
      // O_NOFOLLOW with O_DIRECTORY: Linux answers ENOTDIR for a final link.
      {"link to a directory", scratch.file("link"), "VeyraCore runtime directory could not be opened safely", ENOTDIR},
      // A trailing separator would make the open follow the link.
      {"link named with a trailing separator", scratch.file("link") + "//",
       "VeyraCore runtime directory could not be opened safely", ENOTDIR},
      {"regular file", scratch.file("file"), "VeyraCore runtime directory could not be opened safely", ENOTDIR},
      {"fifo", scratch.file("fifo"), "VeyraCore runtime directory could not be opened safely", ENOTDIR},
      {"missing", scratch.file("missing"), "VeyraCore runtime directory could not be opened safely", ENOENT},
  };
  const auto before = entriesOf(scratch.path());
  const int descriptors = testing::openDescriptorCount();
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const auto error = publicationError(kRecordText, recordIn(testCase.directory));
    EXPECT_EQ(error.description, testCase.description);
    EXPECT_EQ(error.errorNumber, testCase.code);
  }
  EXPECT_EQ(entriesOf(scratch.path()), before);
  EXPECT_TRUE(entriesOf(target).empty());
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

TEST(PidRecordPublication, ShortWriteFailsAndLeavesNothingBehind) {
  TemporaryDirectory runtime;
  const int descriptors = testing::openDescriptorCount();
  const auto error = publicationError(kRecordText, recordIn(runtime.path()),
                                      [](std::int32_t descriptor, const std::vector<std::uint8_t>& bytes) {
                                        EXPECT_EQ(::write(descriptor, bytes.data(), bytes.size() - 1),
                                                  static_cast<ssize_t>(bytes.size() - 1));
                                        return std::optional<platform::DescribedError>();
                                      });
  EXPECT_EQ(error.description, "VeyraCore PID temporary record was not completed safely");
  EXPECT_EQ(error.errorNumber, EIO);
  EXPECT_TRUE(entriesOf(runtime.path()).empty());
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

TEST(PidRecordPublication, WriterErrorIsTheResultAndTheTemporaryFileIsRemoved) {
  TemporaryDirectory runtime;
  std::string temporaryPath;
  const auto error = publicationError(kRecordText, recordIn(runtime.path()),
                                      [&](std::int32_t, const std::vector<std::uint8_t>&) {
                                        const auto names = entriesOf(runtime.path());
                                        EXPECT_EQ(names.size(), 1u);
                                        if (!names.empty()) temporaryPath = runtime.file(*names.begin());
                                        return platform::DescribedError{ENOSPC, "VeyraCore PID record write failed"};
                                      });
  EXPECT_EQ(error.description, "VeyraCore PID record write failed");
  EXPECT_EQ(error.errorNumber, ENOSPC);
  // The temporary name while it existed: ".VeyraCore.pid.pending-" and an upper-case UUID.
  const std::string name = std::filesystem::path(temporaryPath).filename();
  ASSERT_EQ(name.size(), std::string(".VeyraCore.pid.pending-").size() + 36) << name;
  EXPECT_TRUE(name.starts_with(".VeyraCore.pid.pending-")) << name;
  const std::string uuid = name.substr(name.size() - 36);
  for (std::size_t index = 0; index < uuid.size(); ++index) {
    if (index == 8 || index == 13 || index == 18 || index == 23) {
      EXPECT_EQ(uuid[index], '-');
    } else {
      EXPECT_TRUE(std::isdigit(uuid[index]) || (uuid[index] >= 'A' && uuid[index] <= 'F')) << uuid;
    }
  }
  EXPECT_TRUE(entriesOf(runtime.path()).empty());
}

// A step of the publication that the kernel refuses. `prepare` runs in the
// child just before the publication: it installs the refusal, or returns a
// writer that installs it once the publication's own descriptors exist and
// then writes as the default writer does.
struct RefusedPublicationStep {
  const char* name;
  std::function<PidRecordContentsWriter(const std::string& directory)> prepare;
  std::string outcome;  // "published", or the error's code and text
  std::vector<std::string> logLines;
};

std::string failedWith(int code, const std::string& description) { return std::to_string(code) + " " + description; }

const RefusedPublicationStep kRefusedPublicationSteps[] = {
    {"mode of the temporary file not forced",
     [](const std::string&) {
       testing::failSystemCalls({{SYS_fchmod, EPERM, std::nullopt}});
       return PidRecordContentsWriter(writeAllPidRecordBytes);
     },
     failedWith(EPERM, "VeyraCore PID temporary record could not be secured"),
     {}},
    // The refused write goes to a copy of the temporary file's descriptor,
    // left open to the child's end: the temporary's own number is free again
    // once the publication fails, and the undefined-behaviour sanitizer, which
    // proves an object's type by writing it into a pipe of its own, would get
    // it and have its write refused too.
    {"write to the temporary file makes no progress",
     [](const std::string&) -> PidRecordContentsWriter {
       return [](std::int32_t temporary, const std::vector<std::uint8_t>& bytes) {
         const int copy = ::fcntl(temporary, F_DUPFD_CLOEXEC, 0);
         EXPECT_GE(copy, 0);
         testing::failSystemCalls(
             {{SYS_write, 0, SystemCallFailure::ArgumentEquals{0, static_cast<std::uint64_t>(copy)}}});
         return writeAllPidRecordBytes(copy, bytes);
       };
     },
     failedWith(EIO, "VeyraCore PID record write made no progress"),
     {}},
    // The record is visible already; only its durability is weakened.
    {"flush of the directory after the rename",
     [](const std::string& runtime) -> PidRecordContentsWriter {
       return [runtime](std::int32_t temporary, const std::vector<std::uint8_t>& bytes) {
         const auto directory = testing::descriptorsOpenOn(runtime);
         EXPECT_EQ(directory.size(), 1u);
         if (directory.size() == 1u) {
           testing::failSystemCalls(
               {{SYS_fsync, EIO, SystemCallFailure::ArgumentEquals{0, static_cast<std::uint64_t>(directory.front())}}});
         }
         return writeAllPidRecordBytes(temporary, bytes);
       };
     },
     "published",
     {"[AppDelegate] VeyraCore PID directory flush failed after atomic publish"}},
};

// Arguments: the step's name and the runtime directory.
const ChildTestBody kRefusedStepPublication(
    "PidRecordPublication.refusedStep", [](const std::vector<std::string>& arguments, ChildReport& report) {
      const auto* step = std::find_if(std::begin(kRefusedPublicationSteps), std::end(kRefusedPublicationSteps),
                                      [&](const auto& candidate) { return candidate.name == arguments.at(0); });
      ASSERT_NE(step, std::end(kRefusedPublicationSteps)) << arguments.at(0);
      const std::string& runtime = arguments.at(1);
      const LogCapture log;
      const PidRecordContentsWriter writer = step->prepare(runtime);
      if (const auto failure = writePidRecordAtomically(kRecordText, recordIn(runtime), writer)) {
        report.add("outcome", failedWith(failure->errorNumber, failure->description));
      } else {
        report.add("outcome", "published");
      }
      for (const auto& line : log.lines()) report.add("log", line);
    });

TEST(PidRecordPublication, StepRefusedByTheKernelFailsAsItsOwnAndLeavesNoTemporaryFile) {
  for (const auto& step : kRefusedPublicationSteps) {
    SCOPED_TRACE(step.name);
    TemporaryDirectory runtime;
    const auto outcome = kRefusedStepPublication.run({step.name, runtime.path()});
    if (!outcome) continue;  // run() has failed or skipped the test, and said why
    EXPECT_EQ(outcome->report.value("outcome"), step.outcome);
    EXPECT_EQ(outcome->report.values("log"), step.logLines);
    if (step.outcome == "published") {
      EXPECT_EQ(entriesOf(runtime.path()), std::set<std::string>{"VeyraCore.pid"});
      EXPECT_EQ(testing::readFile(runtime.file("VeyraCore.pid")), kRecordText);
    } else {
      EXPECT_TRUE(entriesOf(runtime.path()).empty());  // neither a record nor ".VeyraCore.pid.pending-<UUID>"
    }
    EXPECT_TRUE(outcome->leftRunning.empty());
  }
}

// Cleanup unlinks only the file it created: a name that now designates
// another file is left alone.
TEST(PidRecordPublication, CleanupLeavesAnotherFileUnderTheTemporaryName) {
  TemporaryDirectory runtime;
  const std::string substitute = runtime.file("substitute");
  std::string temporaryPath;
  publicationError(kRecordText, recordIn(runtime.path()), [&](std::int32_t, const std::vector<std::uint8_t>&) {
    temporaryPath = runtime.file(*entriesOf(runtime.path()).begin());
    testing::writeFile(substitute, "someone else's");
    std::filesystem::rename(substitute, temporaryPath);
    return platform::DescribedError{EIO, "VeyraCore PID record write failed"};
  });
  EXPECT_EQ(testing::readFile(temporaryPath), "someone else's");
  EXPECT_FALSE(std::filesystem::exists(runtime.file("VeyraCore.pid")));
}

TEST(PidRecordPublication, RemoveTemporaryFileUnlinksOnlyTheExpectedFile) {
  TemporaryDirectory runtime;
  testing::writeFile(runtime.file("mine"), "x");
  testing::writeFile(runtime.file("other"), "y");
  std::filesystem::create_symlink(runtime.file("mine"), runtime.file("link"));
  const auto mine = platform::statusOfPathNoFollow(runtime.file("mine"));
  ASSERT_TRUE(mine);
  const auto opened = platform::openDirectoryNoFollow(runtime.path());
  ASSERT_TRUE(opened);
  const platform::UniqueFd& directory = *opened;
  removeTemporaryFileIfMatching(directory.get(), "other", *mine);
  removeTemporaryFileIfMatching(directory.get(), "link", *mine);  // a link to it is not it
  removeTemporaryFileIfMatching(directory.get(), "missing", *mine);
  EXPECT_EQ(entriesOf(runtime.path()), (std::set<std::string>{"link", "mine", "other"}));
  removeTemporaryFileIfMatching(directory.get(), "mine", *mine);
  EXPECT_EQ(entriesOf(runtime.path()), (std::set<std::string>{"link", "other"}));
}

TEST(WriteAllPidRecordBytes, ReportsTheFailedWriteWithItsErrno) {
  const platform::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(full);
  const auto onFull = writeAllPidRecordBytes(full.get(), {'v', '2'});
  ASSERT_TRUE(onFull) << "writing to /dev/full succeeded";
  EXPECT_EQ(onFull->description, "VeyraCore PID record write failed");
  EXPECT_EQ(onFull->errorNumber, ENOSPC);
  const platform::UniqueFd readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const auto onReadOnly = writeAllPidRecordBytes(readOnly.get(), {'v'});
  ASSERT_TRUE(onReadOnly) << "writing to a read-only descriptor succeeded";
  EXPECT_EQ(onReadOnly->errorNumber, EBADF);
  EXPECT_FALSE(writeAllPidRecordBytes(readOnly.get(), {}));  // nothing to write, nothing written
}

// A file that grows after its size was taken is refused, not cut at the old
// size: the one-byte read after the expected bytes must find the end. A file
// that shrinks fails the exact read.
TEST(ReadCorePidContents, FileThatChangesSizeWhileBeingReadIsRefused) {
  TemporaryDirectory scratch;
  const std::string path = scratch.file("record");
  const struct {
    const char* name;
    std::function<void()> change;
    std::optional<std::string> expected;
  } cases[] = {
      {"unchanged", [] {}, kRecordText},
      {"grew by a byte", [&] { std::ofstream(path, std::ios::app) << "x"; }, std::nullopt},
      {"shrank by a byte", [&] { std::filesystem::resize_file(path, kRecordText.size() - 1); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeFile(path, kRecordText);
    int calls = 0;
    EXPECT_EQ(readCorePidContents({scratch.path(), "record"}, [&] { ++calls; c.change(); }), c.expected);
    EXPECT_EQ(calls, 1);
  }
}

TEST(ReadCorePidContents, ReadsOnlySmallRegularFilesOfValidText) {
  TemporaryDirectory scratch;
  const std::string longest(128, 'x');
  const std::string multiByte = std::string(124, 'y') + "\xE2\x82\xAC\n";  // 128 bytes with a euro sign
  testing::writeFile(scratch.file("record"), kRecordText);
  testing::writeFile(scratch.file("one"), "7");
  testing::writeFile(scratch.file("128"), longest);
  testing::writeFile(scratch.file("multibyte"), multiByte);
  testing::writeFile(scratch.file("129"), longest + "x");
  testing::writeFile(scratch.file("empty"), "");
  testing::writeFile(scratch.file("invalid"), "v2 \xFF 17 0\n");
  testing::writeFile(scratch.file("cut"), "v2 \xE2\x82");
  testing::writeFile(scratch.file("unreadable mode"), kRecordText, 0000);
  std::filesystem::create_symlink(scratch.file("record"), scratch.file("link"));
  std::filesystem::create_directory(scratch.file("directory"));
  ASSERT_EQ(::mkfifo(scratch.file("fifo").c_str(), 0600), 0);

  const struct {
    const char* name;
    std::optional<std::string> contents;
  } cases[] = {
      {"record", kRecordText},
      {"one", "7"},
      {"128", longest},
      {"multibyte", multiByte},
      // The mode is not the reader's business: root reads it, others cannot.
      {"unreadable mode", ::geteuid() == 0 ? std::optional<std::string>(kRecordText) : std::nullopt},
      {"129", std::nullopt},
      {"empty", std::nullopt},
      {"invalid", std::nullopt},
      {"cut", std::nullopt},
      {"link", std::nullopt},
      {"directory", std::nullopt},
      {"fifo", std::nullopt},  // must not wait for a writer
      {"missing", std::nullopt},
  };
  const int descriptors = testing::openDescriptorCount();
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    EXPECT_EQ(readCorePidContents({scratch.path(), testCase.name}), testCase.contents);
  }
  EXPECT_EQ(testing::openDescriptorCount(), descriptors);
}

class PidRecordRemoval : public ::testing::Test {
 protected:
  PidRecordLocation record() const { return recordIn(runtime_.path()); }
  std::string recordPath() const { return runtime_.file("VeyraCore.pid"); }
  std::set<std::string> entries() const { return entriesOf(runtime_.path()); }
  std::set<std::string> quarantined() const {
    std::set<std::string> names;
    for (const auto& name : entries()) {
      if (name.starts_with(".VeyraCore.pid.cleanup-")) names.insert(name);
    }
    return names;
  }

  TemporaryDirectory runtime_;
  LogCapture log_;
};

TEST_F(PidRecordRemoval, DeletesTheExpectedRecordSilently) {
  EXPECT_FALSE(writePidRecordAtomically(kRecordText, record()));
  EXPECT_TRUE(removePidFileIfMatching(record(), kRecordText));
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(PidRecordRemoval, MissingRecordCountsAsRemovedAndLogsNothing) {
  EXPECT_TRUE(removePidFileIfMatching(record(), kRecordText));
  EXPECT_TRUE(removePidFileIfMatching(recordIn(runtime_.file("missing")), kRecordText));
  EXPECT_TRUE(entries().empty());
  EXPECT_TRUE(log_.lines().empty());
}

// A record that differs by one byte is moved aside, found foreign and put
// back: the same file, unchanged, under its own name.
TEST_F(PidRecordRemoval, TextOneByteOffLeavesTheRecordInPlace) {
  EXPECT_FALSE(writePidRecordAtomically(kRecordText, record()));
  const auto original = identityOf(recordPath());
  for (const std::string expected : {"v2 812 17 1\n", "v2 812 17 0", "v2 812 17 0\n\n", "v2 812 17 0\r\n"}) {
    SCOPED_TRACE(expected);
    std::string seenInQuarantine;
    EXPECT_FALSE(removePidFileIfMatching(record(), expected, [&](const std::string& quarantine) {
      EXPECT_FALSE(std::filesystem::exists(recordPath()));
      seenInQuarantine = testing::readFile(quarantine);
    }));
    EXPECT_EQ(seenInQuarantine, kRecordText);
    EXPECT_EQ(identityOf(recordPath()), original);
    EXPECT_EQ(entries(), std::set<std::string>{"VeyraCore.pid"});
  }
  EXPECT_TRUE(log_.lines().empty());
}

// The record is a link to a file with the expected text: the reader refuses
// links, so the link is put back and its target never touched.
TEST_F(PidRecordRemoval, LinkAtTheRecordNameIsPutBackUntouched) {
  testing::writeFile(runtime_.file("target"), kRecordText);
  std::filesystem::create_symlink(runtime_.file("target"), recordPath());
  EXPECT_FALSE(removePidFileIfMatching(record(), kRecordText));
  EXPECT_TRUE(std::filesystem::is_symlink(recordPath()));
  EXPECT_EQ(testing::readFile(runtime_.file("target")), kRecordText);
  EXPECT_TRUE(quarantined().empty());
}

TEST_F(PidRecordRemoval, RecordPublishedDuringRemovalSurvives) {
  const std::string newer = "v2 913 18 5\n";
  EXPECT_FALSE(writePidRecordAtomically(kRecordText, record()));
  EXPECT_FALSE(removePidFileIfMatching(record(), kRecordText, [&](const std::string&) {
    EXPECT_FALSE(writePidRecordAtomically(newer, record()));
  }));
  EXPECT_EQ(testing::readFile(recordPath()), newer);
  EXPECT_TRUE(quarantined().empty());
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"[AppDelegate] A newer VeyraCore PID record is active"});
}

// A foreign record moved aside while a newer one took its name is kept in
// quarantine: neither record is lost.
TEST_F(PidRecordRemoval, ForeignRecordIsKeptInQuarantineWhenItsNameIsTaken) {
  const std::string foreign = "v2 700 3 3\n";
  const std::string newer = "v2 913 18 5\n";
  EXPECT_FALSE(writePidRecordAtomically(foreign, record()));
  EXPECT_FALSE(removePidFileIfMatching(record(), kRecordText, [&](const std::string&) {
    EXPECT_FALSE(writePidRecordAtomically(newer, record()));
  }));
  EXPECT_EQ(testing::readFile(recordPath()), newer);
  const auto kept = quarantined();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(testing::readFile(runtime_.file(*kept.begin())), foreign);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"[AppDelegate] Newer VeyraCore PID state preserved in quarantine"});
}

TEST_F(PidRecordRemoval, RecordThatCannotBeMovedAsideIsPreserved) {
  testing::writeFile(runtime_.file("file"), kRecordText);
  EXPECT_FALSE(removePidFileIfMatching(recordIn(runtime_.file("file")), kRecordText));  // ENOTDIR
  EXPECT_EQ(testing::readFile(runtime_.file("file")), kRecordText);
  EXPECT_EQ(log_.lines(),
            std::vector<std::string>{"[AppDelegate] VeyraCore PID file could not be quarantined; preserving it"});
}

// The record is moved aside and proven ours, but the directory will not let
// it go: the removal fails, says so, and the record stays in quarantine.
// Root passes permission checks, so for root the directory is made
// immutable instead, which only some file systems allow.
TEST_F(PidRecordRemoval, QuarantinedRecordThatCannotBeRemovedFailsTheRemoval) {
  EXPECT_FALSE(writePidRecordAtomically(kRecordText, record()));
  const bool asRoot = ::geteuid() == 0;
  const int directory = ::open(runtime_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  const auto lockDirectory = [&](bool locked) {
    if (!asRoot) return ::fchmod(directory, locked ? 0500 : 0700) == 0;
    int flags = 0;
    if (::ioctl(directory, FS_IOC_GETFLAGS, &flags) != 0) return false;
    flags = locked ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    return ::ioctl(directory, FS_IOC_SETFLAGS, &flags) == 0;
  };
  bool locked = false;
  const bool removed = removePidFileIfMatching(record(), kRecordText, [&](const std::string&) {
    locked = lockDirectory(true);
  });
  lockDirectory(false);
  ::close(directory);
  if (!locked) GTEST_SKIP() << "as root this needs a file system that can make a directory immutable";
  EXPECT_FALSE(removed);
  ASSERT_EQ(quarantined().size(), 1u);
  EXPECT_EQ(testing::readFile(runtime_.file(*quarantined().begin())), kRecordText);
  EXPECT_EQ(log_.lines(), std::vector<std::string>{"[AppDelegate] Quarantined VeyraCore PID file could not be removed"});
}

// A NUL byte must not cut a location short onto another file.
TEST_F(PidRecordRemoval, LocationWithNulByteNamesNoOtherFile) {
  testing::writeFile(runtime_.file("VeyraCore"), kRecordText);
  const PidRecordLocation truncating{runtime_.path(), "VeyraCore" + std::string("\0.pid", 5)};
  EXPECT_FALSE(readCorePidContents(truncating));
  EXPECT_FALSE(removePidFileIfMatching(truncating, kRecordText));
  EXPECT_EQ(testing::readFile(runtime_.file("VeyraCore")), kRecordText);
  EXPECT_TRUE(writePidRecordAtomically(kRecordText, recordIn(runtime_.path() + std::string("\0/x", 3))));
  EXPECT_EQ(entries(), std::set<std::string>{"VeyraCore"});
}

}  // namespace
}  // namespace talven::core
