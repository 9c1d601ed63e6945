// A program held from the host's start runs as the file it found then,
// whatever happened to its path since, and its descriptor reaches no child.
#include "platform/held_program.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"
#include "tests/support/test_support.h"

namespace talven::platform {
namespace {

using namespace std::chrono_literals;

// Runs `program` with `arguments` through the host's process layer: its exit
// status, or -1 when it did not start or end.
int run(const std::string& program, const std::vector<std::string>& arguments) {
  Process process;
  process.setExecutablePath(program);
  process.setArguments(arguments);
  if (process.launch()) return -1;
  if (!process.waitUntilExit(deadlineAfter(30s))) return -1;
  return process.terminationStatus();
}

// A copy of a system program in a directory of the test's own, which the
// test may empty as a package removal would.
std::string copyOf(const testing::TemporaryDirectory& directory, const std::string& program) {
  const std::string copy = directory.file(std::filesystem::path(program).filename());
  std::filesystem::copy_file(program, copy);
  std::filesystem::permissions(copy, std::filesystem::perms(0755));
  return copy;
}

TEST(HeldProgram, ARemovedProgramStillRunsFromThisProcessAndItsDescriptorReachesNoChild) {
  testing::TemporaryDirectory directory;
  const HeldProgram shell = HeldProgram::hold(copyOf(directory, "/bin/sh"));
  ASSERT_TRUE(shell.isHeld()) << shell.holdError();
  std::filesystem::remove_all(directory.path());

  const std::string program = shell.programForThisProcess();
  const std::string descriptor = program.substr(program.rfind('/') + 1);
  EXPECT_EQ(program, "/proc/self/fd/" + descriptor);
  // The removed shell runs, and its child's table has no such descriptor.
  EXPECT_EQ(run(program, {"-c", "[ ! -e /proc/self/fd/" + descriptor + " ]"}), 0);
  EXPECT_EQ(run(shell.path(), {"-c", "true"}), -1) << "the path itself is gone";
}

TEST(HeldProgram, AChildRunsTheHeldProgramByTheHoldersDescriptor) {
  testing::TemporaryDirectory directory;
  const HeldProgram program = HeldProgram::hold(copyOf(directory, "/bin/true"));
  ASSERT_TRUE(program.isHeld());
  std::filesystem::remove_all(directory.path());

  const auto forChildren = program.programForChildren();
  ASSERT_TRUE(forChildren);
  EXPECT_TRUE(forChildren->starts_with("/proc/" + std::to_string(::getpid()) + "/fd/")) << *forChildren;
  EXPECT_EQ(run("/bin/sh", {"-c", "exec \"$0\"", *forChildren}), 0);
}

// Nothing is held where no regular file is: the path is then what runs (and
// fails as it would), and no child is told of a descriptor.
TEST(HeldProgram, NothingButARegularFileIsHeld) {
  testing::TemporaryDirectory directory;
  const struct {
    std::string path;
    int error;
  } cases[] = {{directory.file("missing"), ENOENT}, {directory.path(), EACCES}, {"", ENOENT}};
  for (const auto& c : cases) {
    const HeldProgram program = HeldProgram::hold(c.path);
    EXPECT_FALSE(program.isHeld()) << c.path;
    EXPECT_EQ(program.holdError(), c.error) << c.path;
    EXPECT_EQ(program.programForThisProcess(), c.path);
    EXPECT_EQ(program.programForChildren(), std::nullopt);
  }
}

// With standard input closed the next descriptor is 0, which every child
// would get as its standard input.
TEST(HeldProgram, ItsDescriptorIsNeverAStandardStream) {
  const int savedInput = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(savedInput, 0);
  ::close(STDIN_FILENO);
  const HeldProgram program = HeldProgram::hold("/bin/true");
  const bool inputIsFree = ::fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF;
  ::dup2(savedInput, STDIN_FILENO);
  ::close(savedInput);
  ASSERT_TRUE(program.isHeld());
  const std::string name = program.programForThisProcess();
  EXPECT_GT(std::stoi(name.substr(name.rfind('/') + 1)), STDERR_FILENO) << name;
  EXPECT_TRUE(inputIsFree) << "the descriptor it first got was given back";
}

}  // namespace
}  // namespace talven::platform
