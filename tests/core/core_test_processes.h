// Real child processes for the core suites: the stand-in core started as the
// host starts it, and the helper program.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace talven::testing {

// The helper program built beside the tests ("talven-pid-record-helper").
std::string helperProgram();

struct HelperResult {
  std::optional<int> exitStatus;  // none when it was killed or timed out
  std::string output;             // its standard output
};
// Runs the helper program to its end with `arguments`.
HelperResult runHelper(const std::vector<std::string>& arguments, std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Waits until `path` exists, up to `timeout`.
bool waitForFile(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace talven::testing
