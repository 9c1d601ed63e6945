// Children on Linux: started as posix_spawn starts them (child_start_linux.h),
// one pidfd a child, watched by the process layer's watcher thread until the
// child exits and is reaped.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/error_or.h"
#include "platform/linux/child_start_linux.h"
#include "platform/linux/event_watcher_linux.h"
#include "platform/linux/pidfd_linux.h"
#include "platform/linux/process_group_signal_linux.h"
#include "platform/linux/pipe_stream_linux.h"
#include "platform/path.h"
#include "platform/posix_call.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace talven::platform {
namespace process_detail {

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
  // keepUnreapedAfterExit: an exited child stays a zombie, its pidfd open,
  // until reapKept().
  bool keepUnreaped = false;
  bool exitedUnreaped = false;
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
      const int keep = keepUnreaped ? WNOWAIT : 0;
      const int result =
          retryOnInterrupt([&] { return ::waitid(P_PIDFD, pidfd.get(), &info, WEXITED | WNOHANG | keep); });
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
      if (keepUnreaped && result == 0) {
        exitedUnreaped = true;
      } else {
        pidfd.reset();
      }
    }
    exited.notify_all();
  }

  // Under the mutex. The exit was seen, so the wait returns at once.
  void reapKept() {
    if (!exitedUnreaped) return;
    siginfo_t info{};
    retryOnInterrupt([&] { return ::waitid(P_PIDFD, pidfd.get(), &info, WEXITED); });
    exitedUnreaped = false;
    pidfd.reset();
  }
};

}  // namespace process_detail

using process_detail::ChildState;
using process_detail::EventWatcher;
using process_detail::PipeStream;

struct Process::State : ChildState {};

namespace {

// The soft descriptor limit the process was given, once it raised its own;
// until then children simply inherit the limits.
std::atomic<bool> gDescriptorLimitRaised{false};
std::atomic<rlim_t> gGivenDescriptorSoftLimit{0};

DescribedError launchError(const std::string& executablePath, int errorNumber) {
  return DescribedError{errorNumber,
                     lastPathComponent(executablePath) + " could not be started: " + errorDescription(errorNumber)};
}

// A descriptor that is itself 0, 1 or 2 would be overwritten by an earlier
// dup2 in the child; a copy above 2 keeps every source intact.
ErrorOr<UniqueFd> copyAboveStandardStreams(int descriptor) {
  UniqueFd copy(::fcntl(descriptor, F_DUPFD_CLOEXEC, 3));
  if (!copy) return ErrorOr<UniqueFd>::failure(errno);
  return copy;
}

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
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
// it has exited and been reaped. One kept unreaped is reaped now, or, still
// running, left to the watcher to reap at its exit.
Process::~Process() {
  std::lock_guard lock(state_->mutex);
  state_->reapKept();
  state_->keepUnreaped = false;
}

void Process::keepUnreapedAfterExit() {
  std::lock_guard lock(state_->mutex);
  state_->keepUnreaped = true;
}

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

std::optional<DescribedError> Process::launch() {
  std::lock_guard lock(state_->mutex);
  State& state = *state_;
  if (state.launched) return DescribedError{EALREADY, "a process can be launched only once"};
  // A NUL byte would cut a text short at the exec and run another command
  // than the one asked for; such a command is refused as a whole.
  if (commandHoldsNul(state)) return launchError(state.executablePath, EINVAL);

  process_detail::ChildStartPlan plan;
  std::vector<UniqueFd> copies;
  const auto sourceFor = [&](const std::shared_ptr<PipeStream>& pipe) -> ErrorOr<int> {
    if (!pipe) return -1;
    const int descriptor = pipe->writingDescriptor();
    if (descriptor < 0) return ErrorOr<int>::failure(EBADF);
    if (descriptor > STDERR_FILENO) return descriptor;
    auto copy = copyAboveStandardStreams(descriptor);
    if (!copy) return ErrorOr<int>::failure(copy.error());
    copies.push_back(std::move(*copy));
    return copies.back().get();
  };
  if (state.standardInputFromNullDevice) {
    copies.emplace_back(retryOnInterrupt([] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }));
    if (!copies.back()) return launchError(state.executablePath, errno);
    if (copies.back().get() <= STDERR_FILENO) {
      auto copy = copyAboveStandardStreams(copies.back().get());
      if (!copy) return launchError(state.executablePath, copy.error());
      copies.push_back(std::move(*copy));
    }
    plan.standardInput = copies.back().get();
  }
  const auto output = sourceFor(state.standardOutput);
  if (!output) return launchError(state.executablePath, output.error());
  const auto errors = sourceFor(state.standardError);
  if (!errors) return launchError(state.executablePath, errors.error());
  plan.standardOutput = *output;
  plan.standardError = *errors;

  std::vector<std::string> argumentTexts;
  argumentTexts.push_back(state.executablePath);
  argumentTexts.insert(argumentTexts.end(), state.arguments.begin(), state.arguments.end());
  std::vector<std::string> environmentTexts;
  if (state.environment) {
    for (const auto& [key, value] : *state.environment) environmentTexts.push_back(key + "=" + value);
  }
  std::vector<char*> argv = pointersTo(argumentTexts);
  std::vector<char*> envp = pointersTo(environmentTexts);
  plan.executable = state.executablePath.c_str();
  plan.argv = argv.data();
  plan.envp = state.environment ? envp.data() : environ;
  if (state.currentDirectory) plan.currentDirectory = state.currentDirectory->c_str();
  plan.resetDescriptorLimit = gDescriptorLimitRaised.load();
  plan.descriptorSoftLimit = gGivenDescriptorSoftLimit.load();

  EventWatcher& watcher = EventWatcher::shared();
  const auto spawned = process_detail::startChild(plan);
  if (!spawned) return launchError(state.executablePath, spawned.error());
  const pid_t pid = *spawned;

  // Until the child is reaped its pid cannot be reused, so the pidfd taken
  // now is certain to name this child even if it has already exited.
  auto pidfd = process_detail::openPidfd(pid);
  const auto token = pidfd ? watcher.add(pidfd->get(), state_) : ErrorOr<std::uint64_t>::failure(pidfd.error());
  if (!token) {
    ::kill(pid, SIGKILL);  // still our unreaped child: the pid is its own
    retryOnInterrupt([&] { return ::waitpid(pid, nullptr, 0); });
    return launchError(state.executablePath, token.error());
  }
  state.pid = pid;
  state.pidfd = std::move(*pidfd);
  state.token = *token;
  state.launched = true;
  state.running = true;
  return std::nullopt;
}

void raiseDescriptorLimitKeepingChildrensOwn() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t given = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  gGivenDescriptorSoftLimit = given;
  gDescriptorLimitRaised = true;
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

SystemResult Process::sendSignal(int signal) {
  std::lock_guard lock(state_->mutex);
  // The pidfd is closed, under this lock, only once the child is reaped.
  if (!state_->running || !state_->pidfd) return SystemResult::failure(ESRCH);
  return process_detail::signalThroughPidfd(state_->pidfd.get(), signal);
}

SystemResult Process::sendSignalToGroup(int signal) {
  std::lock_guard lock(state_->mutex);
  // Running or kept: not reaped, since reaping takes this lock.
  if (!(state_->running || state_->exitedUnreaped) || !state_->pidfd) return SystemResult::failure(ESRCH);
  return process_detail::signalGroupOfUnreapedChild(state_->pidfd.get(), state_->pid, signal);
}

void Process::reap() {
  std::lock_guard lock(state_->mutex);
  state_->reapKept();
}

ProcessHandle Process::handle() const {
  std::lock_guard lock(state_->mutex);
  if (!state_->running || !state_->pidfd) return ProcessHandle();
  UniqueFd copy(::fcntl(state_->pidfd.get(), F_DUPFD_CLOEXEC, 3));
  // A copy refused (EMFILE...) says nothing of the child, which still runs.
  if (!copy) return ProcessHandle::unavailable(state_->pid, errno);
  return ProcessHandle::adopt(state_->pid, std::move(copy));
}

bool Process::terminateThenKill(Duration grace, std::optional<Duration> killWait) {
  if (!isRunning()) return true;
  terminate();
  if (waitUntilExit(std::chrono::steady_clock::now() + grace)) return true;
  if (!sendSignal(SIGKILL) && isRunning()) return false;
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
