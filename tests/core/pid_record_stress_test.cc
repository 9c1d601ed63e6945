// Two real processes on one runtime directory, publishing and removing at
// once, while this process reads: removal never deletes a record it did not
// expect, and no reader ever sees a partial record.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>

#include "core/pid_record.h"
#include "core/pid_record_store.h"
#include "core/runtime_directory.h"
#include "tests/core/core_test_processes.h"
#include "tests/support/test_support.h"

namespace talven::core {
namespace {

using testing::ChildOptions;
using testing::ChildProcess;
using testing::TemporaryDirectory;

// A runtime directory on a memory file system where there is one: flushes
// cost next to nothing there, so the record changes hands many times faster
// and a removal that checks and deletes in two steps gets caught in between.
class FastRuntimeDirectory : public TemporaryDirectory {
 public:
  FastRuntimeDirectory() : TemporaryDirectory(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") {}
};

TEST(PidRecordStoreStress, ConcurrentRemovalNeverDeletesAnUnexpectedRecord) {
  FastRuntimeDirectory runtime;
  TemporaryDirectory scratch;
  const double seconds = 3.0;
  const PidRecordLocation record = RuntimeDirectory::at(runtime.path()).pidRecord;

  const platform::UniqueFd publisherOutput(
      ::open(scratch.file("publisher").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  const platform::UniqueFd removerOutput(
      ::open(scratch.file("remover").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ChildOptions publisherOptions;
  publisherOptions.executable = testing::helperProgram();
  publisherOptions.arguments = {"publish", runtime.path(), std::to_string(seconds), "100000"};
  publisherOptions.standardOutput = publisherOutput.get();
  ChildProcess publisher(publisherOptions);

  ChildOptions removerOptions;
  removerOptions.executable = testing::helperProgram();
  removerOptions.arguments = {"remove", runtime.path(), std::to_string(publisher.pid()), std::to_string(seconds)};
  removerOptions.standardOutput = removerOutput.get();
  ChildProcess remover(removerOptions);

  // This process is the third: every text it reads must be a whole record.
  int recordsRead = 0;
  std::vector<std::string> unparsable;
  std::optional<int> publisherStatus;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds + 60);
  while (!(publisherStatus = publisher.waitForExit(std::chrono::seconds(0))) && std::chrono::steady_clock::now() < deadline) {
    const auto text = readCorePidContents(record);
    if (!text) continue;
    ++recordsRead;
    const auto parsed = CorePidRecord::fromText(*text);
    if (!parsed || parsed->pid != publisher.pid()) unparsable.push_back(*text);
  }
  const auto removerStatus = remover.waitForExit(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(seconds + 60)));

  const std::string publisherSummary = testing::readFile(scratch.file("publisher"));
  const std::string removerSummary = testing::readFile(scratch.file("remover"));
  SCOPED_TRACE("publisher: " + publisherSummary + "remover: " + removerSummary);
  ASSERT_TRUE(publisherStatus);
  EXPECT_TRUE(WIFEXITED(*publisherStatus) && WEXITSTATUS(*publisherStatus) == 0);
  ASSERT_TRUE(removerStatus);
  EXPECT_TRUE(WIFEXITED(*removerStatus) && WEXITSTATUS(*removerStatus) == 0);
  EXPECT_TRUE(unparsable.empty()) << unparsable.size() << " unparsable, first: " << unparsable.front();
  EXPECT_GT(recordsRead, 0);  // the run did overlap
  EXPECT_NE(publisherSummary.find(" lost=0 "), std::string::npos);
  // Publication cleans up after itself on every path, even while contended.
  for (const auto& entry : std::filesystem::directory_iterator(runtime.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".VeyraCore.pid.pending-")) << entry.path();
  }
}

}  // namespace
}  // namespace talven::core
