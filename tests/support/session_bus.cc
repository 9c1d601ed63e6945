#include "tests/support/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "platform/unique_fd.h"

namespace talven::testing {
namespace {

// Children that end with this process even when it is killed and runs no
// destructor.
ChildOptions endingWithUs(const std::vector<std::string>& command) {
  ChildOptions options;
  options.executable = "setpriv";
  options.searchPath = true;
  options.arguments = {"--pdeathsig", "KILL", "--"};
  options.arguments.insert(options.arguments.end(), command.begin(), command.end());
  return options;
}

// The first line the child writes on `descriptor`, within a generous bound.
std::string firstLineFrom(int descriptor) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return "";
    pollfd readable{descriptor, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[512];
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count == 0) return "";
    if (count > 0) line.append(buffer, static_cast<std::size_t>(count));
  }
  return line.substr(0, line.find('\n'));
}

}  // namespace

PrivateSessionBus::PrivateSessionBus() {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  const platform::UniqueFd reading(report[0]);
  {
    const platform::UniqueFd writing(report[1]);
    ChildOptions options = endingWithUs({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"});
    options.inheritedDescriptors = {{writing.get(), 3}};
    daemon_.emplace(options);
  }
  address_ = firstLineFrom(reading.get());
  if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
}

BusMonitor::BusMonitor(const std::string& address, const std::string& matchRule) {
  const std::string log = directory_.file("monitor.log");
  const platform::UniqueFd output(::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  if (!output.valid()) throw std::runtime_error("cannot create " + log);
  ChildOptions options = endingWithUs({"dbus-monitor", "--address", address, matchRule});
  options.standardOutput = output.get();
  monitor_.emplace(options);
  // Becoming a monitor, it gives up the name the bus gave it.
  if (!waitUntil([&] { return occurrences("member=NameLost") > 0; })) {
    throw std::runtime_error("dbus-monitor did not start watching");
  }
}

std::string BusMonitor::output() const { return readFile(directory_.file("monitor.log")); }

std::size_t BusMonitor::occurrences(const std::string& text) const {
  const std::string seen = output();
  std::size_t count = 0;
  for (auto at = seen.find(text); at != std::string::npos; at = seen.find(text, at + text.size())) ++count;
  return count;
}

}  // namespace talven::testing
