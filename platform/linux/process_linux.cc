// Children and pipes on Linux: posix_spawn, one pidfd a child, and one
// watcher thread that sleeps in epoll until a child exits or a pipe has data.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/posix_call.h"
#include "platform/process.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace talven::platform {
namespace process_detail {

// The most one read takes from a pipe.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

// Something the watcher thread waits on: a child's pidfd or a pipe's reading end.
class WatchedSource : public std::enable_shared_from_this<WatchedSource> {
 public:
  virtual ~WatchedSource() = default;
  // Called on the watcher thread when the descriptor is ready.
  virtual void onReady() = 0;
};

// The one thread that reaps children and drains pipes. It lives as long as
// the process: children and pipes may outlive every object that refers to
// them, and stopping it during exit would leave them unwatched while other
// threads still run.
class EventWatcher {
 public:
  static EventWatcher& shared() {
    static EventWatcher* const watcher = new EventWatcher;
    return *watcher;
  }

  // Starts waiting on `descriptor`; the token names the registration. 0 when
  // epoll refuses.
  std::uint64_t add(int descriptor, std::shared_ptr<WatchedSource> source) {
    std::lock_guard lock(mutex_);
    const std::uint64_t token = nextToken_++;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = token;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, descriptor, &event) != 0) return 0;
    sources_.emplace(token, std::move(source));
    return token;
  }

  // Stops waiting; must come before the descriptor is closed. An event for
  // the token already taken from epoll is then dropped, since tokens are
  // never reused.
  void remove(std::uint64_t token, int descriptor) {
    std::shared_ptr<WatchedSource> released;
    {
      std::lock_guard lock(mutex_);
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, descriptor, nullptr);
      auto found = sources_.find(token);
      if (found != sources_.end()) {
        released = std::move(found->second);
        sources_.erase(found);
      }
    }
    // `released` may be the last reference; it goes outside the lock.
  }

  bool isWatcherThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Where pipe reads land; only the watcher thread touches it.
  std::array<std::uint8_t, kReadChunkBytes>& readBuffer() { return readBuffer_; }

 private:
  EventWatcher()
      : epoll_(::epoll_create1(EPOLL_CLOEXEC)), thread_([this] { run(); }) {}

  void run() {
    // Signals meant for the host are handled by its other threads; this one
    // only ever wakes for a child or a pipe.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    std::array<epoll_event, 64> events{};
    for (;;) {
      const int count = retryOnInterrupt(
          [&] { return ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1); });
      if (count < 0) return;  // no epoll instance: add() refuses every launch
      for (int index = 0; index < count; ++index) {
        std::shared_ptr<WatchedSource> source;
        {
          std::lock_guard lock(mutex_);
          auto found = sources_.find(events[index].data.u64);
          if (found != sources_.end()) source = found->second;
        }
        if (source) source->onReady();
      }
    }
  }

  UniqueFd epoll_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<WatchedSource>> sources_;
  std::uint64_t nextToken_ = 1;
  std::array<std::uint8_t, kReadChunkBytes> readBuffer_{};
  std::thread thread_;
};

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

// The reading side of a pipe. Only the watcher thread reads the descriptor,
// always under `mutex`, and it is closed under `mutex` too, so a read can
// never reach a descriptor number that was closed and reused meanwhile.
class PipeStream : public WatchedSource {
 public:
  enum class ReadOutcome { kNothing, kDelivered, kEnded };

  bool open() {
    int descriptors[2];
    if (::pipe2(descriptors, O_CLOEXEC) != 0) return false;
    readEnd_.reset(descriptors[0]);
    writeEnd_.reset(descriptors[1]);
    // Only the host's end is non-blocking; the child writes as it always does.
    const int flags = ::fcntl(readEnd_.get(), F_GETFL);
    return flags >= 0 && ::fcntl(readEnd_.get(), F_SETFL, flags | O_NONBLOCK) == 0;
  }

  void setHandler(Pipe::ReadabilityHandler handler) {
    if (!handler) {
      clearHandler();
      return;
    }
    std::lock_guard lock(mutex_);
    if (!readEnd_ || ended_) return;
    handler_ = std::make_shared<Pipe::ReadabilityHandler>(std::move(handler));
    if (token_ == 0) token_ = EventWatcher::shared().add(readEnd_.get(), shared_from_this());
  }

  void clearHandler() {
    std::unique_lock lock(mutex_);
    handler_ = nullptr;
    stopWatching();
    waitUntilNotDelivering(lock);
  }

  void closeReadingEnd() {
    std::unique_lock lock(mutex_);
    handler_ = nullptr;
    stopWatching();
    waitUntilNotDelivering(lock);
    readEnd_.reset();
  }

  // The owner is gone. While the stream still runs it is drained to its end
  // and the bytes are dropped, so a child that outlives its capture never
  // meets a full or a broken pipe; the watcher's reference keeps the stream
  // alive until then. Without a live stream the reading end closes now.
  void abandon() {
    std::unique_lock lock(mutex_);
    if (handler_ && readEnd_ && !ended_ && token_ != 0) {
      handler_ = std::make_shared<Pipe::ReadabilityHandler>([](const std::uint8_t*, std::size_t) {});
      waitUntilNotDelivering(lock);
      return;
    }
    handler_ = nullptr;
    stopWatching();
    waitUntilNotDelivering(lock);
    readEnd_.reset();
  }

  void closeWritingEnd() {
    std::lock_guard lock(mutex_);
    writeEnd_.reset();
  }

  int writingDescriptor() {
    std::lock_guard lock(mutex_);
    return writeEnd_.get();
  }

  void onReady() override { readOnce(); }

  // Hands what the pipe holds now to the handler, up to a bound, so a
  // grandchild that keeps writing cannot hold the watcher here.
  void drainAvailable() {
    for (int round = 0; round < 64; ++round) {
      if (readOnce() != ReadOutcome::kDelivered) return;
    }
  }

 private:
  ReadOutcome readOnce() {
    auto& buffer = EventWatcher::shared().readBuffer();
    // Shared, not copied: a read costs no allocation.
    std::shared_ptr<const Pipe::ReadabilityHandler> handler;
    ssize_t count = 0;
    {
      std::lock_guard lock(mutex_);
      if (!handler_ || !readEnd_ || ended_) return ReadOutcome::kNothing;
      count = retryOnInterrupt([&] { return ::read(readEnd_.get(), buffer.data(), buffer.size()); });
      if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::kNothing;
      if (count <= 0) {
        // End of stream (or a read error, which ends it as well): stop
        // watching, or level-triggered epoll would report it forever.
        count = 0;
        ended_ = true;
        stopWatching();
      }
      handler = handler_;
      delivering_ = true;
    }
    (*handler)(buffer.data(), static_cast<std::size_t>(count));
    {
      std::lock_guard lock(mutex_);
      delivering_ = false;
    }
    notDelivering_.notify_all();
    return count == 0 ? ReadOutcome::kEnded : ReadOutcome::kDelivered;
  }

  // Caller holds mutex_.
  void stopWatching() {
    if (token_ != 0) {
      EventWatcher::shared().remove(token_, readEnd_.get());
      token_ = 0;
    }
  }

  // The watcher thread itself never waits: it is the only reader, so when it
  // gets here (from inside a handler) no other delivery can be running.
  void waitUntilNotDelivering(std::unique_lock<std::mutex>& lock) {
    if (EventWatcher::shared().isWatcherThread()) return;
    notDelivering_.wait(lock, [&] { return !delivering_; });
  }

  std::mutex mutex_;
  std::condition_variable notDelivering_;
  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  std::shared_ptr<const Pipe::ReadabilityHandler> handler_;
  bool delivering_ = false;
  bool ended_ = false;
  std::uint64_t token_ = 0;
};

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
  std::function<void()> terminationHandler;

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

    std::function<void()> handler;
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
      handler = std::move(terminationHandler);
      terminationHandler = nullptr;
    }
    exited.notify_all();
    if (handler) handler();
  }
};

}  // namespace process_detail

using process_detail::ChildState;
using process_detail::EventWatcher;
using process_detail::PipeStream;

struct Pipe::State : PipeStream {};
struct Process::State : ChildState {};

// --- Pipe ------------------------------------------------------------------

std::shared_ptr<Pipe> Pipe::create() {
  auto state = std::make_shared<State>();
  if (!state->open()) return nullptr;
  std::shared_ptr<Pipe> pipe(new Pipe);
  pipe->state_ = std::move(state);
  return pipe;
}

Pipe::~Pipe() {
  state_->abandon();
  state_->closeWritingEnd();
}

void Pipe::setReadabilityHandler(ReadabilityHandler handler) { state_->setHandler(std::move(handler)); }
void Pipe::clearReadabilityHandler() { state_->clearHandler(); }
void Pipe::closeWritingEnd() { state_->closeWritingEnd(); }
void Pipe::closeReadingEnd() { state_->closeReadingEnd(); }
int Pipe::writingDescriptor() const { return state_->writingDescriptor(); }

// --- Process ---------------------------------------------------------------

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
  const auto slash = executablePath.find_last_of('/');
  const std::string name = slash == std::string::npos ? executablePath : executablePath.substr(slash + 1);
  return LaunchError{errorNumber, name + " could not be started: " + process_detail::errorText(errorNumber)};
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

void Process::setTerminationHandler(std::function<void()> handler) {
  std::lock_guard lock(state_->mutex);
  state_->terminationHandler = std::move(handler);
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
  return ProcessHandle::adopt(state_->pid, UniqueFd(::fcntl(state_->pidfd.get(), F_DUPFD_CLOEXEC, 3)));
}

void Process::waitUntilExit() {
  std::unique_lock lock(state_->mutex);
  state_->exited.wait(lock, [&] { return !state_->running; });
}

bool Process::waitUntilExit(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mutex);
  return state_->exited.wait_until(lock, deadline, [&] { return !state_->running; });
}

// --- Environment -------------------------------------------------------------

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

}  // namespace talven::platform
