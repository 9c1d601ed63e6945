// A program of the desktop tests' own, driven through its standard input and
// heard through its merged output: the platform layer's probe, or another
// application's window (talven-wayland-test-client).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"
#include "tests/support/child_process.h"

namespace talven::testing {

class TalkingChild {
 public:
  // Starts the built program with a small environment of its own plus
  // `environment` (the display's variables).
  TalkingChild(const std::string& program, const std::vector<std::string>& arguments,
               const std::map<std::string, std::string>& environment);

  // Writes `command` and a line feed to its standard input.
  void tell(const std::string& command);
  // Waits until it has said the whole line `line` after the first `since`
  // bytes of its output.
  bool says(const std::string& line, std::size_t since = 0, std::chrono::milliseconds limit = std::chrono::seconds(60));
  std::size_t saidSoFar();
  // Everything it said so far, after a line feed of our own.
  const std::string& output() const { return said_; }
  void signal(int number) { child_->signal(number); }
  // Its wait status once it has ended, with its output read to the end.
  std::optional<int> waitForExit();
  // The activation token the compositor gives talven-wayland-test-client
  // for a launch after the person pressed a key in its window; empty when
  // none came.
  std::string launchToken();

 private:
  void readWhatIsThere();

  std::string program_;
  platform::UniqueFd writer_, reader_;
  std::optional<ChildProcess> child_;
  std::string said_ = "\n";
};

}  // namespace talven::testing
