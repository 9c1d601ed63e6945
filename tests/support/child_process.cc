#include "tests/support/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "tests/support/test_support.h"

extern char** environ;

namespace talven::testing {

ChildProcess::ChildProcess(const ChildOptions& options) : ownProcessGroup_(options.ownProcessGroup) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.standardOutput >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.standardOutput, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  }
  if (options.standardError >= 0) {
    posix_spawn_file_actions_adddup2(&actions, options.standardError, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  for (const auto& [ours, theirs] : options.inheritedDescriptors) {
    posix_spawn_file_actions_adddup2(&actions, ours, theirs);  // the copy loses close-on-exec
  }
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }

  std::vector<std::string> words{options.executable};
  words.insert(words.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> environment;
  std::vector<char*> envp;
  if (options.environment) {
    environment = *options.environment;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (options.ownProcessGroup) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  const auto spawn = options.searchPath ? ::posix_spawnp : ::posix_spawn;
  const int result = spawn(&pid_, options.executable.c_str(), &actions, &attributes, argv.data(),
                           options.environment ? envp.data() : environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (result != 0) throw std::runtime_error("cannot spawn " + options.executable + ": " + std::strerror(result));
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || reaped_) return;
  signal(SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

void ChildProcess::signal(int signal) {
  // The group's number is the child's own, which cannot be given to another
  // group before the child is reaped: only then is signalling it sure.
  if (!reaped_) ::kill(ownProcessGroup_ ? -pid_ : pid_, signal);
}

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  int status = 0;
  const bool exited = waitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, timeout);
  if (!exited) return std::nullopt;
  reaped_ = true;
  return status;
}

bool ChildProcess::waitUntilExitedUnreaped(std::chrono::milliseconds timeout) {
  return waitUntil(
      [&] {
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == pid_;
      },
      timeout);
}

ChildOptions standInCoreOptions(const std::string& directory, const std::string& name) {
  ChildOptions options;
  options.executable = directory + "/" + name;
  options.arguments = {"-d", directory, "-f", directory + "/config.yaml"};
  options.workingDirectory = directory;
  return options;
}

namespace {

// Whether SIGTERM is set in any of the /proc/<pid>/status masks named
// (each a field such as "SigIgn:", seven characters long).
bool sigtermInMasks(pid_t pid, std::initializer_list<std::string_view> masks) {
  const unsigned long long sigtermBit = 1ULL << (SIGTERM - 1);
  std::istringstream status(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    for (const auto mask : masks) {
      if (line.starts_with(mask) && (std::stoull(line.substr(mask.size()), nullptr, 16) & sigtermBit)) return true;
    }
  }
  return false;
}

}  // namespace

bool waitUntilSigtermHandled(pid_t pid, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return sigtermInMasks(pid, {"SigCgt:", "SigIgn:"}); }, timeout);
}

bool ignoresSigterm(pid_t pid) { return sigtermInMasks(pid, {"SigIgn:"}); }

}  // namespace talven::testing
