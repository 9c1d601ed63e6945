#include "tests/desktop/talking_child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/support/test_support.h"

namespace talven::testing {

TalkingChild::TalkingChild(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment)
    : program_(program) {
  // A child that has died makes tell() fail with a message, rather than end
  // the test program with the write's signal.
  ::signal(SIGPIPE, SIG_IGN);
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const platform::UniqueFd inputReader(input[0]);
  const platform::UniqueFd outputWriter(output[1]);
  writer_.reset(input[1]);
  reader_.reset(output[0]);
  std::vector<std::string> entries{"PATH=/usr/local/bin:/usr/bin:/bin", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory"};
  for (const auto& [name, value] : environment) entries.push_back(name + "=" + value);
  // The toolkit's libraries are uninstrumented: the sanitizer can tell
  // which of them made an allocation, and apply its suppressions, only
  // from a full stack.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (std::string(name) == "ASAN_OPTIONS") {
      entries.push_back(std::string(name) + "=" + (value != nullptr ? value : "") + ":fast_unwind_on_malloc=0");
    } else if (value != nullptr) {
      entries.push_back(std::string(name) + "=" + value);
    }
  }
  ChildOptions options;
  options.executable = builtProgram(program);
  options.arguments = arguments;
  options.environment = entries;
  options.standardOutput = outputWriter.get();
  options.standardError = outputWriter.get();
  options.inheritedDescriptors = {{inputReader.get(), 0}};
  child_.emplace(options);
}

void TalkingChild::tell(const std::string& command) {
  const std::string line = command + "\n";
  if (::write(writer_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error(program_ + " is gone");
  }
}

bool TalkingChild::says(const std::string& line, std::size_t since, std::chrono::milliseconds limit) {
  return waitUntil(
      [&] {
        readWhatIsThere();
        return said_.find("\n" + line + "\n", since == 0 ? 0 : since - 1) != std::string::npos;
      },
      limit);
}

std::size_t TalkingChild::saidSoFar() {
  readWhatIsThere();
  return said_.size();
}

std::optional<int> TalkingChild::waitForExit() {
  const auto status = child_->waitForExit(std::chrono::seconds(60));
  readWhatIsThere();
  return status;
}

std::string TalkingChild::launchToken() {
  // The compositor makes its keyboard at the first key it is told of, and
  // that key may reach no window yet: the person presses again.
  bool pressed = false;
  for (int attempt = 0; attempt < 10 && !pressed; ++attempt) {
    const std::size_t since = saidSoFar();
    tell("key");
    pressed = says("pressed", since, std::chrono::seconds(3));
  }
  if (!pressed) return "";
  const std::size_t since = saidSoFar();
  tell("token");
  std::string token;
  waitUntil([&] {
    readWhatIsThere();
    const auto at = said_.find("\ntoken ", since - 1);
    const auto end = at == std::string::npos ? at : said_.find('\n', at + 1);
    if (end == std::string::npos) return false;
    token = said_.substr(at + 7, end - at - 7);
    return true;
  });
  return token;
}

void TalkingChild::readWhatIsThere() {
  for (;;) {
    pollfd ready{reader_.get(), POLLIN, 0};
    if (::poll(&ready, 1, 0) <= 0) return;
    char buffer[512];
    const ssize_t count = ::read(reader_.get(), buffer, sizeof buffer);
    if (count <= 0) return;
    said_.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace talven::testing
