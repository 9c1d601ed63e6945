// Children on Linux: posix_spawn, one pidfd a child, watched by the process
// layer's watcher thread until the child exits and is reaped.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/event_watcher_linux.h"
#include "platform/linux/pipe_stream_linux.h"
#include "platform/path.h"
#include "platform/posix_call.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace talven::platform {
namespace process_detail {

// Through syscall(2): glibc 2.36 declares these wrappers without C linkage,
// so C++ callers cannot link against them.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int signalThroughPidfd(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

std::string errorText(int errorNumber) {
  const char* text = ::strerrordesc_np(errorNumber);
  return text != nullptr ? text : "Unknown error " + std::to_string(errorNumber);
}

// A launched child and what it was launched with.
class ChildState : public WatchedSource {
 public:
  std::mutex mutex;
  std::condition_variable exited;

  std::string executablePath;
  std::vector<std::string> arguments;
  std::optional<std::string> currentDirectory;
  std::optional<std::map<std::string, std::string>> environment;
  bool standardInputFromNullDevice = false;
  std::shared_ptr<PipeStream> standardOutput;
  std::shared_ptr<PipeStream> standardError;

  bool launched = false;
  bool running = false;
  pid_t pid = 0;
  std::int32_t status = 0;
  UniqueFd pidfd;
  std::uint64_t token = 0;

  // The pidfd is readable once the child has exited: its own writes are all
  // in the pipes by then, so they are drained first, and only then is the
  // child reaped and reported as ended.
  void onReady() override {
    std::shared_ptr<PipeStream> output;
    std::shared_ptr<PipeStream> errors;
    {
      std::lock_guard lock(mutex);
      if (!running) return;
      output = standardOutput;
      errors = standardError;
    }
    if (output) output->drainAvailable();
    if (errors) errors->drainAvailable();

    {
      std::lock_guard lock(mutex);
      siginfo_t info{};
      const int result =
          retryOnInterrupt([&] { return ::waitid(P_PIDFD, pidfd.get(), &info, WEXITED | WNOHANG); });
      if (result == 0 && info.si_pid == 0) return;  // not ended after all
      if (result == 0) {
        status = info.si_status;  // the exit status, or the signal's number
      } else {
        status = -1;  // reaped by someone else: the status is lost
      }
      // Its own output is drained; what is left belongs to the pipes' owners
      // (or, for a released pipe, to the watcher until the stream ends).
      standardOutput.reset();
      standardError.reset();
      running = false;
      EventWatcher::shared().remove(token, pidfd.get());
      token = 0;
      pidfd.reset();
    }
    exited.notify_all();
  }
};

}  // namespace process_detail

using process_detail::ChildState;
using process_detail::EventWatcher;
using process_detail::PipeStream;

struct Process::State : ChildState {};

namespace {

// posix_spawn's attribute and file-action objects, destroyed on every path.
class SpawnSettings {
 public:
  SpawnSettings() {
    ::posix_spawnattr_init(&attributes);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSettings() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;

  posix_spawnattr_t attributes;
  posix_spawn_file_actions_t actions;
};

LaunchError launchError(const std::string& executablePath, int errorNumber) {
  return LaunchError{errorNumber,
                     lastPathComponent(executablePath) + " could not be started: " + process_detail::errorText(errorNumber)};
}

// A pipe's writing end that is itself 0, 1 or 2 would be overwritten by an
// earlier dup2 of the file actions; a copy above 2 keeps every source intact.
UniqueFd copyAboveStandardStreams(int descriptor) {
  return UniqueFd(::fcntl(descriptor, F_DUPFD_CLOEXEC, 3));
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// The file actions and attributes of one spawn: standard streams, working
// directory, no inherited descriptor above 2, a process group of its own and
// a fresh program's signal state. 0, or the first posix_spawn error.
int prepareSpawn(const ChildState& state, SpawnSettings& settings, std::vector<UniqueFd>& copies) {
  const auto redirect = [&](const std::shared_ptr<PipeStream>& pipe, int target) -> int {
    if (!pipe) return 0;
    int descriptor = pipe->writingDescriptor();
    if (descriptor < 0) return EBADF;
    if (descriptor <= STDERR_FILENO) {
      copies.push_back(copyAboveStandardStreams(descriptor));
      if (!copies.back()) return errno;
      descriptor = copies.back().get();
    }
    return ::posix_spawn_file_actions_adddup2(&settings.actions, descriptor, target);
  };

  if (state.standardInputFromNullDevice) {
    if (const int problem =
            ::posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) {
      return problem;
    }
  }
  if (const int problem = redirect(state.standardOutput, STDOUT_FILENO)) return problem;
  if (const int problem = redirect(state.standardError, STDERR_FILENO)) return problem;
  if (state.currentDirectory) {
    if (const int problem = ::posix_spawn_file_actions_addchdir_np(&settings.actions, state.currentDirectory->c_str())) {
      return problem;
    }
  }
  // Every host descriptor is close-on-exec, but one opened without the flag
  // (by a library, say) must not reach a child either.
  if (const int problem = ::posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1)) {
    return problem;
  }

  // Its own process group, so a terminal's Ctrl+C or hang-up reaches only
  // the host; and the signal state of a fresh program, not the host's.
  sigset_t noSignals;
  sigset_t allSignals;
  sigemptyset(&noSignals);
  sigfillset(&allSignals);
  if (const int problem = ::posix_spawnattr_setflags(
          &settings.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) {
    return problem;
  }
  if (const int problem = ::posix_spawnattr_setpgroup(&settings.attributes, 0)) return problem;
  if (const int problem = ::posix_spawnattr_setsigmask(&settings.attributes, &noSignals)) return problem;
  return ::posix_spawnattr_setsigdefault(&settings.attributes, &allSignals);
}

bool holdsNul(const std::string& text) { return text.find('\0') != std::string::npos; }

bool commandHoldsNul(const ChildState& state) {
  if (holdsNul(state.executablePath)) return true;
  if (state.currentDirectory && holdsNul(*state.currentDirectory)) return true;
  for (const auto& argument : state.arguments) {
    if (holdsNul(argument)) return true;
  }
  if (state.environment) {
    for (const auto& [key, value] : *state.environment) {
      if (holdsNul(key) || holdsNul(value)) return true;
    }
  }
  return false;
}

}  // namespace

Process::Process() : state_(std::make_shared<State>()) {}

// The child is neither signalled nor waited for: the watcher keeps it until
// it has exited and been reaped.
Process::~Process() = default;

void Process::setExecutablePath(std::string path) {
  std::lock_guard lock(state_->mutex);
  state_->executablePath = std::move(path);
}

void Process::setArguments(std::vector<std::string> arguments) {
  std::lock_guard lock(state_->mutex);
  state_->arguments = std::move(arguments);
}

void Process::setCurrentDirectory(std::string directory) {
  std::lock_guard lock(state_->mutex);
  state_->currentDirectory = std::move(directory);
}

void Process::setEnvironment(std::map<std::string, std::string> environment) {
  std::lock_guard lock(state_->mutex);
  state_->environment = std::move(environment);
}

void Process::setStandardInputToNullDevice() {
  std::lock_guard lock(state_->mutex);
  state_->standardInputFromNullDevice = true;
}

void Process::setStandardOutput(std::shared_ptr<Pipe> pipe) {
  std::lock_guard lock(state_->mutex);
  state_->standardOutput = pipe ? pipe->state_ : nullptr;
}

void Process::setStandardError(std::shared_ptr<Pipe> pipe) {
  std::lock_guard lock(state_->mutex);
  state_->standardError = pipe ? pipe->state_ : nullptr;
}

std::optional<LaunchError> Process::launch() {
  std::lock_guard lock(state_->mutex);
  State& state = *state_;
  if (state.launched) return LaunchError{EALREADY, "a process can be launched only once"};
  // A NUL byte would cut a text short at the exec and run another command
  // than the one asked for; such a command is refused as a whole.
  if (commandHoldsNul(state)) return launchError(state.executablePath, EINVAL);

  SpawnSettings settings;
  std::vector<UniqueFd> copies;
  if (const int problem = prepareSpawn(state, settings, copies); problem != 0) {
    return launchError(state.executablePath, problem);
  }

  std::vector<std::string> argumentTexts;
  argumentTexts.push_back(state.executablePath);
  argumentTexts.insert(argumentTexts.end(), state.arguments.begin(), state.arguments.end());
  std::vector<std::string> environmentTexts;
  if (state.environment) {
    for (const auto& [key, value] : *state.environment) environmentTexts.push_back(key + "=" + value);
  }
  std::vector<char*> argv = pointersTo(argumentTexts);
  std::vector<char*> envp = pointersTo(environmentTexts);

  EventWatcher& watcher = EventWatcher::shared();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, state.executablePath.c_str(), &settings.actions, &settings.attributes,
                                    argv.data(), state.environment ? envp.data() : environ);
  if (spawned != 0) return launchError(state.executablePath, spawned);

  // Until the child is reaped its pid cannot be reused, so the pidfd taken
  // now is certain to name this child even if it has already exited.
  UniqueFd pidfd(process_detail::openPidfd(pid));
  std::uint64_t token = 0;
  if (pidfd) token = watcher.add(pidfd.get(), state_);
  if (token == 0) {
    const int savedErrno = errno;
    ::kill(pid, SIGKILL);  // still our unreaped child: the pid is its own
    retryOnInterrupt([&] { return ::waitpid(pid, nullptr, 0); });
    return launchError(state.executablePath, savedErrno);
  }
  state.pid = pid;
  state.pidfd = std::move(pidfd);
  state.token = token;
  state.launched = true;
  state.running = true;
  return std::nullopt;
}

bool Process::isRunning() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

std::int32_t Process::processIdentifier() const {
  std::lock_guard lock(state_->mutex);
  return state_->pid;
}

std::int32_t Process::terminationStatus() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

void Process::terminate() { sendSignal(SIGTERM); }

int Process::sendSignal(int signal) {
  std::lock_guard lock(state_->mutex);
  // The pidfd is closed, under this lock, only once the child is reaped.
  if (!state_->running || !state_->pidfd) {
    errno = ESRCH;
    return -1;
  }
  return process_detail::signalThroughPidfd(state_->pidfd.get(), signal);
}

ProcessHandle Process::handle() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->running || !state_->pidfd) return ProcessHandle();
  UniqueFd copy(::fcntl(state_->pidfd.get(), F_DUPFD_CLOEXEC, 3));
  // A copy refused (EMFILE...) says nothing of the child, which still runs.
  if (!copy) return ProcessHandle::unavailable(state_->pid, errno);
  return ProcessHandle::adopt(state_->pid, std::move(copy));
}

bool Process::terminateThenKill(std::chrono::steady_clock::duration grace,
                                std::optional<std::chrono::steady_clock::duration> killWait) {
  if (!isRunning()) return true;
  terminate();
  if (waitUntilExit(std::chrono::steady_clock::now() + grace)) return true;
  if (sendSignal(SIGKILL) != 0 && isRunning()) return false;
  if (!killWait) {
    waitUntilExit();
    return true;
  }
  return waitUntilExit(std::chrono::steady_clock::now() + *killWait);
}

void Process::waitUntilExit() {
  std::unique_lock lock(state_->mutex);
  state_->exited.wait(lock, [&] { return !state_->running; });
}

bool Process::waitUntilExit(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  return state_->exited.wait_until(lock, deadline, [&] { return !state_->running; });
}

}  // namespace talven::platform
