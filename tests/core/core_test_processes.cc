#include "tests/core/core_test_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace talven::testing {

std::string helperProgram() { return builtProgram("talven-pid-record-helper"); }

HelperResult runHelper(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout) {
  TemporaryDirectory scratch;
  const std::string outputPath = scratch.file("output");
  const int output = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (output < 0) throw std::runtime_error("cannot create " + outputPath);
  HelperResult result;
  {
    ChildOptions options;
    options.executable = helperProgram();
    options.arguments = arguments;
    options.standardOutput = output;
    ChildProcess helper(options);
    const auto status = helper.waitForExit(timeout);
    if (status && WIFEXITED(*status)) result.exitStatus = WEXITSTATUS(*status);
  }
  ::close(output);
  result.output = readFile(outputPath);
  return result;
}

bool waitForFile(const std::string& path, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return ::access(path.c_str(), F_OK) == 0; }, timeout);
}

}  // namespace talven::testing
