#include "tests/support/browser_run.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "platform/process_handle.h"
#include "platform/unique_fd.h"
#include "tests/support/test_support.h"

namespace talven::testing {
namespace {

// Bounds for a broken build only: a browser ends as soon as it is killed.
constexpr std::chrono::seconds kReapBound{60};

constexpr char kMarkName[] = "TALVEN_BROWSER_RUN";

std::vector<std::string> browserArguments(const BrowserLaunch& launch) {
  if (launch.browser == Browser::firefox) {
    return {"--headless", "--no-remote", "--profile", launch.profile, launch.url};
  }
  // Everything Chromium would fetch of its own accord is left out, so that
  // the requests a proxy sees are the page's; --dump-dom ends it once the
  // page has loaded.
  std::vector<std::string> arguments{"--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--disable-breakpad",
                                     "--user-data-dir=" + launch.profile,
                                     "--dump-dom",
                                     launch.url};
  // Its sandbox refuses to run as root, and needs nothing else here.
  if (::geteuid() == 0) arguments.insert(arguments.begin(), "--no-sandbox");
  return arguments;
}

// Whether `pid`'s environment holds exactly `entry`; false when it cannot be
// read (a process of another user, one that has ended).
bool environmentHolds(int pid, const std::string& entry) {
  const std::string environment = readFile("/proc/" + std::to_string(pid) + "/environ");
  std::size_t start = 0;
  while (start < environment.size()) {
    const std::size_t end = environment.find('\0', start);
    if (environment.compare(start, end - start, entry) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Whether a running process other than the leader is in `group`. Only
// meaningful while the group's leader is unreaped, which keeps its number.
bool groupHasRunningProcess(int group) {
  for (const int pid : processIds()) {
    if (pid != group && ::getpgid(pid) == group && processIsAlive(pid)) return true;
  }
  return false;
}

// Whether `pid` is one of the run's: its environment holds the mark, or its
// command line names the profile (Chromium writes its processes' titles over
// their environment, and hands the profile on to each).
bool isOfTheRun(int pid, const std::string& mark, const std::string& profile) {
  if (environmentHolds(pid, mark)) return true;
  return readFile("/proc/" + std::to_string(pid) + "/cmdline").find(profile) != std::string::npos;
}

// The running processes of the run.
std::vector<int> processesOfTheRun(const std::string& mark, const std::string& profile) {
  std::vector<int> found;
  for (const int pid : processIds()) {
    if (pid != ::getpid() && isOfTheRun(pid, mark, profile) && processIsAlive(pid)) found.push_back(pid);
  }
  return found;
}

std::string processName(int pid) {
  std::string name = readFile("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

}  // namespace

const char* browserName(Browser browser) { return browser == Browser::firefox ? "Firefox" : "Chromium"; }

std::string installedBrowser(Browser browser) {
  const std::vector<std::string> candidates =
      browser == Browser::firefox ? std::vector<std::string>{"/usr/bin/firefox-esr", "/usr/bin/firefox"}
                                  : std::vector<std::string>{"/usr/bin/chromium", "/usr/bin/chromium-browser"};
  for (const auto& candidate : candidates) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

BrowserRun::BrowserRun(const BrowserLaunch& launch)
    : mark_(std::string(kMarkName) + "=" + launch.profile),
      profile_(launch.profile),
      goneWithin_(launch.goneWithin) {
  std::filesystem::create_directories(launch.profile);
  platform::UniqueFd log(::open(launch.logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log) throw std::runtime_error("cannot create " + launch.logFile);
  ChildOptions options;
  options.executable = launch.executable;
  options.arguments = browserArguments(launch);
  std::vector<std::string> environment{mark_};
  for (const auto& [name, value] : launch.environment) {
    if (name != kMarkName) environment.push_back(name + "=" + value);
  }
  options.environment = environment;
  options.standardOutput = log.get();
  options.standardError = log.get();
  options.ownProcessGroup = true;
  child_.emplace(options);
}

BrowserRun::~BrowserRun() {
  if (!ended_) end();
}

bool BrowserRun::hasExited() { return ended_ || child_->waitUntilExitedUnreaped(std::chrono::milliseconds(0)); }

std::vector<std::string> BrowserRun::end() {
  ended_ = true;
  const int group = child_->pid();
  std::vector<std::string> leftBehind;
  // The group is killed, and seen empty, before its leader is reaped: until
  // then its number cannot be given to another group.
  child_->signal(SIGKILL);
  if (!child_->waitUntilExitedUnreaped(kReapBound) ||
      !waitUntil([&] { return !groupHasRunningProcess(group); }, goneWithin_)) {
    leftBehind.push_back("process group " + std::to_string(group));
  }
  child_->waitForExit(kReapBound);
  // A process that left the group is known by its mark or its profile.
  if (waitUntil([&] { return processesOfTheRun(mark_, profile_).empty(); }, goneWithin_)) {
    return leftBehind;
  }
  for (const int pid : processesOfTheRun(mark_, profile_)) {
    // The handle is taken before the process is recognised again, so that
    // the signal reaches the very process recognised.
    const auto handle = platform::ProcessHandle::open(pid);
    if (!isOfTheRun(pid, mark_, profile_)) continue;
    leftBehind.push_back(std::to_string(pid) + " " + processName(pid));
    (void)handle.sendSignal(SIGKILL);
  }
  return leftBehind;
}

}  // namespace talven::testing
