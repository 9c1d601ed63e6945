#include "tests/support/syscall_failure.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#include "platform/unique_fd.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace talven::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kChannelVariable[] = "TALVEN_CHILD_TEST_BODY_CHANNEL";
// Only keeps a broken build from hanging the suite; nothing is timed by it.
constexpr std::chrono::seconds kChildBound{120};
// The child found no request, or could not send its report.
constexpr int kChildChannelFailedStatus = 121;

Clock::time_point boundFromNow() {
  return Clock::now() + kChildBound;
}

#if defined(__x86_64__)
constexpr std::uint32_t kAuditArchitecture = AUDIT_ARCH_X86_64;
constexpr const char* kUnavailableReason = nullptr;
#else
constexpr std::uint32_t kAuditArchitecture = 0;
constexpr const char* kUnavailableReason = "the refusal filter knows only the system call numbers of x86_64";
#endif

// The child's end of the channel, set in a child only: the one descriptor
// that no refusal may touch, and the sign that refusals may be installed.
int childChannel = -1;

std::map<std::string, ChildTestBody::Body>& registeredBodies() {
  static std::map<std::string, ChildTestBody::Body> bodies;
  return bodies;
}

// --- The channel: frames of texts over a stream socket, whose sends raise
// no SIGPIPE when the other side has gone.

bool sendAll(int descriptor, const char* bytes, std::size_t count) {
  while (count > 0) {
    const ssize_t sent = ::send(descriptor, bytes, count, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    count -= static_cast<std::size_t>(sent);
  }
  return true;
}

void appendNumber(std::string& frame, std::uint32_t number) {
  frame.append(reinterpret_cast<const char*>(&number), sizeof number);
}

bool sendTexts(int descriptor, const std::vector<std::string>& texts) {
  std::string frame;
  appendNumber(frame, static_cast<std::uint32_t>(texts.size()));
  for (const auto& text : texts) {
    appendNumber(frame, static_cast<std::uint32_t>(text.size()));
    frame += text;
  }
  return sendAll(descriptor, frame.data(), frame.size());
}

// Exactly `count` bytes, waiting until `deadline`, or for as long as it takes.
bool receiveExactly(int descriptor, char* bytes, std::size_t count, std::optional<Clock::time_point> deadline) {
  while (count > 0) {
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd readable{descriptor, POLLIN, 0};
      const int ready = ::poll(&readable, 1, static_cast<int>(left));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return false;
    }
    const ssize_t received = ::recv(descriptor, bytes, count, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received <= 0) return false;
    bytes += received;
    count -= static_cast<std::size_t>(received);
  }
  return true;
}

std::optional<std::vector<std::string>> receiveTexts(int descriptor, std::optional<Clock::time_point> deadline) {
  constexpr std::uint32_t kLargestText = 16 << 20;  // a report, not a data set
  std::uint32_t count = 0;
  if (!receiveExactly(descriptor, reinterpret_cast<char*>(&count), sizeof count, deadline)) return std::nullopt;
  std::vector<std::string> texts;
  for (std::uint32_t index = 0; index < count; ++index) {
    std::uint32_t size = 0;
    if (!receiveExactly(descriptor, reinterpret_cast<char*>(&size), sizeof size, deadline) || size > kLargestText) {
      return std::nullopt;
    }
    std::string text(size, '\0');
    if (!receiveExactly(descriptor, text.data(), size, deadline)) return std::nullopt;
    texts.push_back(std::move(text));
  }
  return texts;
}

// --- The filter: classic BPF over the call's number and arguments.

class FilterProgram {
 public:
  void load(std::uint32_t offset) { instructions_.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
  void answer(std::uint32_t action) { instructions_.push_back(BPF_STMT(BPF_RET | BPF_K, action)); }
  // Unless the loaded word equals `value`, skips the next `skip` instructions.
  void unlessEqualSkip(std::uint32_t value, std::uint8_t skip) {
    instructions_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, skip));
  }
  // When the loaded word equals `value`, skips the next `skip` instructions.
  void ifEqualSkip(std::uint32_t value, std::uint8_t skip) {
    instructions_.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, skip, 0));
  }
  // Unless the loaded word is at least `value`, skips the next `skip` instructions.
  void unlessAtLeastSkip(std::uint32_t value, std::uint8_t skip) {
    instructions_.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, value, 0, skip));
  }

  // Answers `action` to the call `number` when its argument matches `when`;
  // any other call goes on to the next rule.
  void rule(long number, const std::optional<SystemCallFailure::ArgumentEquals>& when, std::uint32_t action) {
    load(offsetof(seccomp_data, nr));
    unlessEqualSkip(static_cast<std::uint32_t>(number), when ? 5 : 1);
    if (when) {
      // The 64-bit argument as two words, the low one first on this machine.
      const std::uint32_t argument = offsetof(seccomp_data, args) + 8 * when->index;
      load(argument);
      unlessEqualSkip(static_cast<std::uint32_t>(when->value), 3);
      load(argument + 4);
      unlessEqualSkip(static_cast<std::uint32_t>(when->value >> 32), 1);
    }
    answer(action);
  }

  sock_fprog program() {
    return sock_fprog{static_cast<unsigned short>(instructions_.size()), instructions_.data()};
  }

 private:
  std::vector<sock_filter> instructions_;
};

std::optional<std::string> invalidFailure(const SystemCallFailure& failure) {
  if (failure.number < 0) return "a refusal names no system call";
  if (failure.error < 0 || failure.error > static_cast<int>(SECCOMP_RET_DATA)) return "an errno out of range";
  if (failure.when && failure.when->index > 5) return "a system call has six arguments";
  return std::nullopt;
}

// --- Ending what the child left running.

struct SessionMember {
  char state = 0;
  int session = 0;
};

std::optional<SessionMember> sessionMemberOf(int pid) {
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  SessionMember member;
  int parent = 0;
  int group = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d %d %d", &member.state, &parent, &group, &member.session) != 4) {
    return std::nullopt;
  }
  return member;
}

std::vector<int> runningMembersOfSession(int session) {
  std::vector<int> members;
  for (const int pid : processIds()) {
    if (pid == session) continue;
    const auto member = sessionMemberOf(pid);
    if (member && member->session == session && member->state != 'Z' && member->state != 'X') members.push_back(pid);
  }
  return members;
}

std::string executableOf(int pid) {
  std::array<char, 4096> path{};
  const ssize_t length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), path.data(), path.size());
  return length > 0 ? std::string(path.data(), static_cast<std::size_t>(length)) : std::string();
}

// Kills every running process of `session` but its leader and waits for each
// to end. A session id is never handed out again while a process carries it,
// so it names the child's processes even once they have been orphaned.
std::vector<EndedProcess> endSession(int session, Clock::time_point deadline) {
  std::vector<EndedProcess> ended;
  // Again until none is left: a member may have started another meanwhile.
  for (bool killedAny = true; killedAny && Clock::now() < deadline;) {
    killedAny = false;
    for (const int pid : runningMembersOfSession(session)) {
      const platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (!pidfd) continue;
      // Read once the descriptor is held: a pid reused since the scan now
      // names a process of another session, which is left alone.
      const auto member = sessionMemberOf(pid);
      if (!member || member->session != session) continue;
      EndedProcess process{pid, executableOf(pid)};
      if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0) continue;
      pollfd exited{pidfd.get(), POLLIN, 0};
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        const int ready = ::poll(&exited, 1, static_cast<int>(std::max<decltype(left)>(left, 0)));
        if (ready >= 0 || errno != EINTR) break;
      }
      ended.push_back(std::move(process));
      killedAny = true;
    }
  }
  return ended;
}

// --- The two sides.

std::string currentExecutable() { return executableOf(static_cast<int>(::getpid())); }

// The test program's environment without its gtest settings (a shard, say,
// might hold no test the child's filter names, and then run no body at all).
std::vector<std::string> childEnvironment(int channel) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const std::string name = text.substr(0, text.find('='));
    if (name == kChannelVariable || name.starts_with("GTEST_")) continue;
    entries.push_back(text);
  }
  entries.push_back(std::string(kChannelVariable) + "=" + std::to_string(channel));
  return entries;
}

std::string describeStatus(int status) {
  if (WIFSIGNALED(status)) {
    return "was killed by signal " + std::to_string(WTERMSIG(status)) + " (" + ::strsignal(WTERMSIG(status)) + ")";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == kChildChannelFailedStatus) {
    return "found no request or could not send its report";
  }
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "ended with wait status " + std::to_string(status);
}

[[noreturn]] void runRequestedBody(int channel) {
  childChannel = channel;
  // Nothing the body starts may take itself for a child body, nor hold the
  // channel open past this process's end, which would hide a crash.
  ::unsetenv(kChannelVariable);
  if (::fcntl(channel, F_SETFD, FD_CLOEXEC) != 0) ::_exit(kChildChannelFailedStatus);
  // A session of its own, so that the test program can find what the body
  // starts even when it is orphaned.
  if (::setsid() < 0) ::_exit(kChildChannelFailedStatus);
  const auto request = receiveTexts(channel, std::nullopt);
  if (!request || request->empty()) ::_exit(kChildChannelFailedStatus);

  ChildReport report;
  ::testing::TestPartResultArray results;
  {
    const ::testing::ScopedFakeTestPartResultReporter intercept(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    const auto body = registeredBodies().find(request->front());
    if (body == registeredBodies().end()) {
      ADD_FAILURE() << "no child test body is named \"" << request->front() << "\"";
    } else {
      try {
        body->second(std::vector<std::string>(request->begin() + 1, request->end()), report);
      } catch (const std::exception& error) {
        ADD_FAILURE() << "the child test body threw: " << error.what();
      } catch (...) {
        ADD_FAILURE() << "the child test body threw something other than a std::exception";
      }
    }
  }

  std::vector<std::string> entries;
  for (const auto& [key, value] : report.entries()) {
    entries.push_back(key);
    entries.push_back(value);
  }
  std::vector<std::string> failures;
  for (int index = 0; index < results.size(); ++index) {
    const ::testing::TestPartResult& result = results.GetTestPartResult(index);
    if (!result.failed()) continue;
    failures.push_back(result.file_name() != nullptr ? result.file_name() : "(unknown file)");
    failures.push_back(std::to_string(result.line_number()));
    failures.push_back(result.message());
  }
  if (!sendTexts(channel, entries) || !sendTexts(channel, failures)) ::_exit(kChildChannelFailedStatus);

  // The test program ends what the body left running while this process
  // waits; it then reaps them, so no zombie passes to a parent that may not.
  char release = 0;
  while (::recv(channel, &release, 1, 0) < 0 && errno == EINTR) {
  }
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  // No sanitizer, atexit or static destructor of this copy runs: it is not
  // the test program.
  ::_exit(0);
}

// Runs the requested body in place of the tests once static initialisation
// has registered every body, and ends the child there.
class ChildBodyEnvironment final : public ::testing::Environment {
 public:
  explicit ChildBodyEnvironment(int channel) : channel_(channel) {}
  void SetUp() override { runRequestedBody(channel_); }

 private:
  int channel_;
};

[[maybe_unused]] const bool kChildEnvironmentAdded = [] {
  const char* channel = std::getenv(kChannelVariable);
  if (channel == nullptr) return false;
  ::testing::AddGlobalTestEnvironment(new ChildBodyEnvironment(std::atoi(channel)));
  return true;
}();

}  // namespace

void failSystemCalls(const std::vector<SystemCallFailure>& failures) {
  if (childChannel < 0) {
    ADD_FAILURE() << "refusals outside a child test body would stay with the whole test program";
    return;
  }
  if (kUnavailableReason != nullptr) {
    ADD_FAILURE() << kUnavailableReason;
    return;
  }
  FilterProgram filter;
  // A call through another ABI carries other numbers: none of it passes.
  filter.load(offsetof(seccomp_data, arch));
  filter.ifEqualSkip(kAuditArchitecture, 1);
  filter.answer(SECCOMP_RET_KILL_PROCESS);
#if defined(__x86_64__)
  filter.load(offsetof(seccomp_data, nr));
  filter.unlessAtLeastSkip(__X32_SYSCALL_BIT, 1);
  filter.answer(SECCOMP_RET_KILL_PROCESS);
#endif
  // The report always reaches the test program.
  for (const long channelCall : {SYS_sendto, SYS_recvfrom}) {
    filter.rule(channelCall, SystemCallFailure::ArgumentEquals{0, static_cast<std::uint64_t>(childChannel)},
                SECCOMP_RET_ALLOW);
  }
  for (const auto& failure : failures) {
    if (const auto problem = invalidFailure(failure)) {
      ADD_FAILURE() << *problem;
      return;
    }
    filter.rule(failure.number, failure.when,
                SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(failure.error) & SECCOMP_RET_DATA));
  }
  filter.answer(SECCOMP_RET_ALLOW);

  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    ADD_FAILURE() << "no_new_privs refused: " << std::strerror(errno);
    return;
  }
  sock_fprog program = filter.program();
  // Every thread at once: a queue's or the process layer's thread started
  // already is refused the same calls.
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
    ADD_FAILURE() << "the seccomp filter was refused: " << std::strerror(errno);
  }
}

std::vector<int> descriptorsOpenOn(const std::string& path) {
  std::error_code ignored;
  const std::string target = std::filesystem::weakly_canonical(path, ignored);
  std::vector<int> found;
  DIR* directory = ::opendir("/proc/self/fd");
  if (directory == nullptr) return found;
  while (const dirent* entry = ::readdir(directory)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || number == ::dirfd(directory)) continue;
    std::array<char, 4096> link{};
    const std::string name = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = ::readlink(name.c_str(), link.data(), link.size());
    if (length > 0 && std::string(link.data(), static_cast<std::size_t>(length)) == target) {
      found.push_back(static_cast<int>(number));
    }
  }
  ::closedir(directory);
  return found;
}

std::vector<std::string> ChildReport::values(const std::string& key) const {
  std::vector<std::string> found;
  for (const auto& [entryKey, value] : entries_) {
    if (entryKey == key) found.push_back(value);
  }
  return found;
}

std::string ChildReport::value(const std::string& key) const {
  const auto found = values(key);
  return found.empty() ? std::string() : found.back();
}

std::ostream& operator<<(std::ostream& stream, const EndedProcess& process) {
  return stream << "pid " << process.pid << " running " << process.executable;
}

ChildTestBody::ChildTestBody(std::string name, Body body) : name_(std::move(name)) {
  if (!registeredBodies().emplace(name_, std::move(body)).second) {
    std::fprintf(stderr, "two child test bodies are named \"%s\"\n", name_.c_str());
    std::abort();
  }
}

std::optional<ChildOutcome> ChildTestBody::run(const std::vector<std::string>& arguments) const {
  if (kUnavailableReason != nullptr) {
    [] { GTEST_SKIP() << kUnavailableReason; }();
    return std::nullopt;
  }
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) {
    ADD_FAILURE() << "a child test body runs only from within a test";
    return std::nullopt;
  }
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    ADD_FAILURE() << "no channel to a child: " << std::strerror(errno);
    return std::nullopt;
  }
  const platform::UniqueFd channel(ends[0]);
  platform::UniqueFd childEnd(ends[1]);
  // A copy onto its own number would keep close-on-exec.
  const int childNumber = childEnd.get() == 3 ? 4 : 3;

  ChildOptions options;
  options.executable = currentExecutable();
  // The running test's own name, so that the copy's gtest has a test to run
  // and sets up the environments, among them the one that runs the body.
  options.arguments = {std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name(),
                       "--gtest_also_run_disabled_tests"};
  options.environment = childEnvironment(childNumber);
  options.standardError = STDERR_FILENO;  // where a sanitizer in the child reports
  options.inheritedDescriptors = {{childEnd.get(), childNumber}};
  ChildProcess child(options);
  childEnd.reset();

  std::vector<std::string> request{name_};
  request.insert(request.end(), arguments.begin(), arguments.end());
  std::optional<std::vector<std::string>> entries;
  std::optional<std::vector<std::string>> failures;
  const auto deadline = boundFromNow();
  if (sendTexts(channel.get(), request)) {
    entries = receiveTexts(channel.get(), deadline);
    if (entries) failures = receiveTexts(channel.get(), deadline);
  }
  const bool hung = !failures && Clock::now() >= deadline;

  // The session has a bound of its own: a child that used up the first must
  // still leave nothing running.
  ChildOutcome outcome;
  outcome.leftRunning = endSession(child.pid(), boundFromNow());
  const char release = 0;
  sendAll(channel.get(), &release, 1);
  // A hung child is killed and reaped when `child` goes.
  const auto status = hung ? std::nullopt : child.waitForExit(kChildBound);

  const std::string running = "the child running \"" + name_ + "\" ";
  if (hung) {
    ADD_FAILURE() << running << "sent no report within " << kChildBound.count() << " s";
    return std::nullopt;
  }
  if (!failures) {
    ADD_FAILURE() << running << (status ? describeStatus(*status) : "did not end in time") << " before reporting";
    return std::nullopt;
  }
  for (std::size_t index = 0; index + 1 < entries->size(); index += 2) {
    outcome.report.add((*entries)[index], (*entries)[index + 1]);
  }
  for (std::size_t index = 0; index + 2 < failures->size(); index += 3) {
    ADD_FAILURE_AT((*failures)[index].c_str(), std::atoi((*failures)[index + 1].c_str()))
        << "in the child: " << (*failures)[index + 2];
  }
  if (!status || !WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    ADD_FAILURE() << running << (status ? describeStatus(*status) : "did not end in time") << " after reporting";
    return std::nullopt;
  }
  return outcome;
}

}  // namespace talven::testing
