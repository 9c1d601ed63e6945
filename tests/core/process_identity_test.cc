// The identity probe and the process probes against real processes: the
// stand-in core installed in temporary runtime directories.
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <sstream>

#include "core/pid_record.h"
#include "platform/process_kill.h"
#include "platform/process_probe.h"
#include "tests/core/core_test_processes.h"
#include "tests/support/test_support.h"

namespace talven::core {
namespace {

using testing::ChildProcess;
using testing::installStandInCore;
using testing::standInCoreOptions;
using testing::TemporaryDirectory;

double bootClockSeconds() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double seconds(const platform::ProcessStartTime& start) {
  return static_cast<double>(start.startSeconds) + static_cast<double>(start.startMicroseconds) / 1e6;
}

TEST(ProcessIdentity, LiveStandInCoreMatchesTheRecordBuiltFromItsIdentity) {
  TemporaryDirectory runtime;
  const std::string executable = installStandInCore(runtime.path());
  ChildProcess core(standInCoreOptions(runtime.path()));

  const auto identity = currentCoreProcessIdentity(core.pid(), executable);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->pid, core.pid());
  EXPECT_EQ(identity->executablePath, executable);
  const CorePidRecord record(identity->pid, identity->startSeconds, identity->startMicroseconds);
  const auto parsed = CorePidRecord::fromText(record.serialized());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(identityMatchesRecord(defaultIdentityForProcess()(core.pid(), executable), *parsed, executable));

  // The same process under another start time, or another pid, is not it.
  EXPECT_FALSE(identityMatchesRecord(identity, CorePidRecord(record.pid, record.startSeconds, record.startMicroseconds + 1), executable));
  EXPECT_FALSE(identityMatchesRecord(identity, CorePidRecord(record.pid, record.startSeconds + 1, record.startMicroseconds), executable));
}

// The start time is fixed at creation: every probe, in this process or in
// another one, reads the same value, and that value is the boot-clock time
// at which the process was spawned.
TEST(ProcessIdentity, StartTimeIsTheSpawnTimeInEveryReadingAndEveryProcess) {
  TemporaryDirectory runtime;
  installStandInCore(runtime.path());
  const double tick = 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double before = bootClockSeconds();
  ChildProcess core(standInCoreOptions(runtime.path()));
  const double after = bootClockSeconds();

  const auto first = platform::processStartTime(core.pid());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->pid, core.pid());
  EXPECT_LE(first->startMicroseconds, 999999u);
  EXPECT_GE(seconds(*first), before - tick - 0.001);
  EXPECT_LE(seconds(*first), after + 0.001);
  for (int reading = 0; reading < 20; ++reading) EXPECT_EQ(platform::processStartTime(core.pid()), first);

  const auto helper = testing::runHelper({"probe", std::to_string(core.pid())});
  ASSERT_EQ(helper.exitStatus, 0);
  std::istringstream output(helper.output);
  std::int32_t pid = 0;
  unsigned long long startSeconds = 0;
  unsigned long long startMicroseconds = 0;
  std::string path;
  output >> pid >> startSeconds >> startMicroseconds;
  std::getline(output >> std::ws, path);
  EXPECT_EQ(pid, core.pid());
  EXPECT_EQ(startSeconds, first->startSeconds);
  EXPECT_EQ(startMicroseconds, first->startMicroseconds);
  EXPECT_EQ(path, platform::processExecutablePath(core.pid()));
}

// The command name in /proc/<pid>/stat may hold spaces and parentheses; names
// built to look like further fields must not shift the start time.
TEST(ProcessIdentity, ExecutableNamesThatMimicStatFieldsDoNotShiftTheStartTime) {
  for (const std::string name : {"x) R 1 (y", "a) b) c", "(VeyraCore)", "  spaced  ", "line\nbreak) Z 1"}) {
    SCOPED_TRACE(name);
    TemporaryDirectory runtime;
    const std::string executable = installStandInCore(runtime.path(), "", name);
    const double before = bootClockSeconds();
    ChildProcess core(standInCoreOptions(runtime.path(), name));
    const double after = bootClockSeconds();
    const auto start = platform::processStartTime(core.pid());
    ASSERT_TRUE(start);
    EXPECT_GE(seconds(*start), before - 1.0 / static_cast<double>(::sysconf(_SC_CLK_TCK)) - 0.001);
    EXPECT_LE(seconds(*start), after + 0.001);
    EXPECT_TRUE(platform::isProcessAlive(core.pid()));  // the state field was found, and it is not Z
    EXPECT_TRUE(currentCoreProcessIdentity(core.pid(), executable));
  }
}

TEST(ProcessIdentity, ExitedProcessHasNoIdentity) {
  TemporaryDirectory runtime;
  const std::string executable = installStandInCore(runtime.path(), "exit_after: 0\n");
  ChildProcess core(standInCoreOptions(runtime.path()));
  const pid_t pid = core.pid();
  ASSERT_TRUE(core.waitForExit(std::chrono::seconds(10)));
  EXPECT_FALSE(platform::processStartTime(pid));
  EXPECT_FALSE(platform::processExecutablePath(pid));
  EXPECT_FALSE(currentCoreProcessIdentity(pid, executable));
}

TEST(ProcessIdentity, CoreOfAnotherRuntimeDirectoryIsNotThisCore) {
  TemporaryDirectory first;
  TemporaryDirectory second;
  installStandInCore(first.path());
  const std::string otherExecutable = installStandInCore(second.path());
  ChildProcess core(standInCoreOptions(first.path()));
  EXPECT_FALSE(currentCoreProcessIdentity(core.pid(), otherExecutable));
}

// A core that replaced itself with another program no longer is the core.
TEST(ProcessIdentity, CoreThatExecutedAnotherProgramIsNotTheCore) {
  TemporaryDirectory runtime;
  const std::string pidFile = runtime.file("exec.pid");
  const std::string executable =
      installStandInCore(runtime.path(), "pid_file: " + pidFile + "\nexec: /bin/sleep\nexec_arguments: 30\n");
  ChildProcess core(standInCoreOptions(runtime.path()));
  ASSERT_TRUE(testing::waitForFile(pidFile, std::chrono::seconds(10)));
  // The pid file is written just before the exec; wait for the new image.
  testing::waitUntil(
      [&] { return platform::processExecutablePath(core.pid()) != platform::canonicalExistingPath(executable); }, std::chrono::seconds(10));
  EXPECT_EQ(platform::processExecutablePath(core.pid()), platform::canonicalExistingPath("/bin/sleep"));
  EXPECT_FALSE(currentCoreProcessIdentity(core.pid(), executable));
}

// An update replaces "VeyraCore" under a running core: the core is still the
// one started from that path (its pid and start time pin it), so it keeps its
// identity; one whose file is merely gone has none, since the expected
// executable no longer exists.
TEST(ProcessIdentity, CoreWhoseExecutableWasReplacedKeepsItsIdentityAndADeletedOneHasNone) {
  TemporaryDirectory runtime;
  const std::string executable = installStandInCore(runtime.path());
  ChildProcess core(standInCoreOptions(runtime.path()));
  const auto before = currentCoreProcessIdentity(core.pid(), executable);
  ASSERT_TRUE(before);

  ASSERT_EQ(::unlink(executable.c_str()), 0);
  const auto removed = platform::processImagePath(core.pid());
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->path, platform::canonicalExistingPath(runtime.path()).value() + "/VeyraCore");
  EXPECT_TRUE(removed->imageRemoved);
  EXPECT_FALSE(currentCoreProcessIdentity(core.pid(), executable));

  // The update's new file, moved into place.
  installStandInCore(runtime.path(), "", "VeyraCore.new");
  ASSERT_EQ(::rename(runtime.file("VeyraCore.new").c_str(), executable.c_str()), 0);
  EXPECT_EQ(currentCoreProcessIdentity(core.pid(), executable), before);

  // The removed image's path is taken as it stands: a link put in its place
  // to another program does not make the core that program.
  ASSERT_EQ(::unlink(executable.c_str()), 0);
  ASSERT_EQ(::symlink("/bin/sleep", executable.c_str()), 0);
  EXPECT_FALSE(currentCoreProcessIdentity(core.pid(), executable));
}

// The kernel marks a removed image with " (deleted)"; a file that merely has
// such a name must neither hide a live image nor stand in for a removed one.
TEST(ProcessIdentity, FileNamedLikeADeletedImageIsToldApartFromOne) {
  TemporaryDirectory runtime;
  const std::string literal = installStandInCore(runtime.path(), "", "VeyraCore (deleted)");
  ChildProcess literalCore(standInCoreOptions(runtime.path(), "VeyraCore (deleted)"));
  EXPECT_EQ(platform::processExecutablePath(literalCore.pid()), literal);
  EXPECT_TRUE(currentCoreProcessIdentity(literalCore.pid(), literal));

  TemporaryDirectory other;
  const std::string executable = installStandInCore(other.path());
  ChildProcess core(standInCoreOptions(other.path()));
  ASSERT_EQ(::unlink(executable.c_str()), 0);
  const std::string impostor = installStandInCore(other.path(), "", "VeyraCore (deleted)");
  EXPECT_EQ(platform::processExecutablePath(core.pid()), platform::canonicalExistingPath(other.path()).value() + "/VeyraCore");
  EXPECT_FALSE(currentCoreProcessIdentity(core.pid(), impostor));
}

TEST(ProcessIdentity, IdentityThroughALinkedRuntimeDirectoryReportsTheLinkPath) {
  TemporaryDirectory scratch;
  const std::string real = scratch.file("real");
  const std::string linked = scratch.file("linked");
  std::filesystem::create_directory(real);
  std::filesystem::create_directory_symlink(real, linked);
  installStandInCore(real);
  ChildProcess core(standInCoreOptions(linked));

  const std::string expected = linked + "/VeyraCore";
  const auto identity = currentCoreProcessIdentity(core.pid(), expected);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->executablePath, expected);
  EXPECT_EQ(platform::processExecutablePath(core.pid()), real + "/VeyraCore");
  const CorePidRecord record(identity->pid, identity->startSeconds, identity->startMicroseconds);
  EXPECT_TRUE(identityMatchesRecord(identity, record, expected));
  EXPECT_FALSE(identityMatchesRecord(identity, record, real + "/VeyraCore"));
}

}  // namespace
}  // namespace talven::core
