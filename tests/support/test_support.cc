/*
 * Gives tests real directories, processes, sockets and descriptors to work with. The classes
 * change something in their constructor and undo it in their destructor, so an object's scope is
 * the span of the change. Process and descriptor state is read from /proc, where processIds
 * supplies the ids that zombieChildCount inspects, and waitUntil is the polling loop under
 * waitUntilProcessGone. The environment and the descriptor limit belong to the whole process, so
 * overlapping objects that change the same one must end in reverse order.
 */
#include "tests/support/test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/log.h"
#include "platform/process_kill.h"

namespace talven::testing {

TemporaryDirectory::TemporaryDirectory(const std::string& base) {
  std::string pattern = base + "/talven-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so pattern holds the real name only after this
  // call.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // Make everything removable first: tests chmod files and directories.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // The iterator enters a directory on the next increment, after this chmod, so even one left at
    // mode 0000 can be listed and emptied. Links are skipped because chmod would follow them out
    // of the tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ignored);
}

LogCapture::LogCapture() {
  // The sink keeps a pointer to this object, so the destructor has to clear it before lines_ and
  // mutex_ go.
  platform::setLogSink([this](std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  });
}

LogCapture::~LogCapture() { platform::setLogSink(nullptr); }

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

bool LogCapture::contains(const std::string& line) const {
  std::lock_guard lock(mutex_);
  for (const auto& captured : lines_) {
    // The whole line must match; a part of one does not count.
    if (captured == line) return true;
  }
  return false;
}

void LogCapture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

bool processIsAlive(int pid) { return platform::isProcessAlive(pid); }

void endWithParent(int parent) {
  // The signal is requested before the parent is checked: a parent that died before prctl sends
  // none, but getppid then no longer returns its id. _exit leaves the exit handlers and stdio
  // buffers copied by fork alone.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(125);
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    // Tested after the condition, so a limit of zero still checks once, and the last sleep is
    // followed by one more check.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool waitUntilProcessGone(int pid, std::chrono::milliseconds limit) {
  // waitpid fails harmlessly for a process that is not our child. For a child it discards the exit
  // status, so the caller cannot collect it afterwards.
  return waitUntil(
      [&] {
        ::waitpid(pid, nullptr, WNOHANG);
        return !processIsAlive(pid);
      },
      limit);
}

int zombieChildCount(int parent) {
  int zombies = 0;
  const long self = parent > 0 ? parent : ::getpid();
  const auto pids = processIds();
  // -1 keeps an unreadable /proc apart from a true count of zero.
  if (pids.empty()) return -1;
  for (const int pid : pids) {
    // A process may end while its line is read (ESRCH); it is then no zombie of ours.
    const int descriptor = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) continue;
    char buffer[1024];
    const ssize_t length = ::read(descriptor, buffer, sizeof buffer - 1);
    ::close(descriptor);
    if (length <= 0) continue;
    const std::string text(buffer, static_cast<std::size_t>(length));
    // The program name stands in parentheses and may itself hold spaces or ')'. In "42 (a) b) Z 7"
    // the last ')' leaves " Z 7", read as state Z and parent 7.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == self && state == 'Z') {
      ++zombies;
    }
  }
  return zombies;
}

std::vector<int> processIds() {
  std::vector<int> pids;
  DIR* directory = ::opendir("/proc");
  if (directory == nullptr) return pids;
  while (const dirent* entry = ::readdir(directory)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Names such as "self" convert to 0, and trailing characters leave end short of the
    // terminator, so only wholly numeric names pass.
    if (pid > 0 && *end == '\0') pids.push_back(static_cast<int>(pid));
  }
  ::closedir(directory);
  return pids;
}

int openDescriptorCount() {
  int count = 0;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count - 1;  // the directory stream's own descriptor
}

DescriptorsTaken::DescriptorsTaken(std::size_t left) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  int highest = -1;
  if (DIR* directory = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(directory)) {
      if (entry->d_name[0] != '.') highest = std::max(highest, std::atoi(entry->d_name));
    }
    ::closedir(directory);
  }
  // A high limit would take a great many descriptors to fill.
  rlimit lowered = limit;
  // With highest 5 and left 2 the limit becomes 23, so numbers 0 to 22 can be used. min keeps a
  // soft limit that is already lower.
  lowered.rlim_cur = std::min<rlim_t>(limit.rlim_cur, static_cast<rlim_t>(highest) + 16 + left);
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
  // Stored only once the limit was lowered, which tells the destructor whether there is anything
  // to restore.
  originalLimit_ = limit;
  for (;;) {
    platform::UniqueFd taken(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!taken) {
      // Only EMFILE shows that the numbers ran out; after any other error ready_ stays false.
      if (errno != EMFILE) return;
      break;
    }
    held_.push_back(std::move(taken));
  }
  if (held_.size() < left) return;
  // Erasing these elements closes their descriptors, which frees exactly `left` numbers.
  held_.erase(held_.end() - static_cast<std::ptrdiff_t>(left), held_.end());
  ready_ = true;
}

const char* DescriptorsTaken::unavailableReason() {
#ifdef TALVEN_UNDEFINED_SANITIZER
  return "the undefined-behaviour sanitizer proves an object's type through a pipe of its own, so without "
         "descriptors it reports every object it checks as broken";
#else
  return nullptr;
#endif
}

DescriptorsTaken::~DescriptorsTaken() {
  held_.clear();
  if (originalLimit_) ::setrlimit(RLIMIT_NOFILE, &*originalLimit_);
}

std::string readFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  std::stringstream contents;
  // A file that cannot be opened yields an empty string, which lets callers poll for one not yet
  // written.
  contents << stream.rdbuf();
  return contents.str();
}

void writeFile(const std::string& path, const std::string& contents, unsigned mode) {
  // The umask trims this mode, and an existing file ignores it, hence the fchmod after the write.
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (descriptor < 0) throw std::runtime_error("cannot create " + path);
  if (::write(descriptor, contents.data(), contents.size()) != static_cast<ssize_t>(contents.size())) {
    ::close(descriptor);
    throw std::runtime_error("cannot write " + path);
  }
  ::fchmod(descriptor, mode);
  ::close(descriptor);
}

std::string builtProgram(const std::string& name) { return std::string(TALVEN_BINARY_DIR) + "/bin/" + name; }

std::string installStandInCore(const std::string& directory, const std::string& configuration,
                               const std::string& name, const std::string& program) {
  std::filesystem::create_directories(directory + "/tmp");
  const std::string executable = directory + "/" + name;
  std::filesystem::copy_file(program, executable, std::filesystem::copy_options::overwrite_existing);
  if (::chmod(executable.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + executable + " executable");
  // The leading newline ends a configuration that lacks its own. The id is that of the calling
  // process, so call this from the one whose end should stop the core.
  writeFile(directory + "/config.yaml",
            configuration + "\nend_with_process: " + std::to_string(::getpid()) + "\n", 0644);
  return executable;
}

namespace {

void setVariable(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

EnvironmentScope::EnvironmentScope(const std::map<std::string, std::optional<std::string>>& changes) {
  for (const auto& [name, value] : changes) {
    const char* old = std::getenv(name.c_str());
    // Copied before setVariable runs, since changing the variable may invalidate old. An unset
    // variable is kept as nullopt, apart from one set to an empty string.
    previous_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
    setVariable(name, value);
  }
}

EnvironmentScope::~EnvironmentScope() {
  for (const auto& [name, value] : previous_) setVariable(name, value);
}

platform::UniqueFd connectBlockingUnixSocket(const std::string& path, std::chrono::milliseconds timeout) {
  platform::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // A failed socket call ends here too, as connect rejects the invalid descriptor.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return platform::UniqueFd();
  }
  // timeval wants seconds and the remainder apart: 2500 ms becomes 2 s and 500000 µs. A timeout of
  // zero means no limit to the kernel.
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(timeout);
  const timeval limit{static_cast<time_t>(whole.count()),
                      static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(timeout - whole).count())};
  ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  return socket;
}

}  // namespace talven::testing
