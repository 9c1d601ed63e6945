// The process and pipe layer against real children.
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/linux/child_start_linux.h"
#include "tests/support/process_test_support.h"
#include "tests/support/syscall_failure.h"
#include "tests/support/test_support.h"

namespace talven::platform {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using talven::testing::builtProgram;
using talven::testing::openDescriptorCount;
using talven::testing::readFile;
using talven::testing::startProcessLayer;
using talven::testing::TemporaryDirectory;
using talven::testing::threadCount;
using talven::testing::waitUntil;
using talven::testing::zombieChildCount;

std::string childProgram() { return builtProgram("talven-process-test-child"); }

// A new pipe; null, with the test failed, when the system gives none.
std::shared_ptr<Pipe> newPipe() {
  auto pipe = Pipe::create();
  EXPECT_TRUE(pipe) << errorDescription(pipe.error());
  return pipe ? *pipe : nullptr;
}

// Collects what a pipe's handler receives, and how often the stream ended.
class PipeCollector {
 public:
  explicit PipeCollector(const std::shared_ptr<Pipe>& pipe) {
    pipe->setReadabilityHandler([this](const std::uint8_t* bytes, std::size_t count) {
      std::lock_guard lock(mutex_);
      if (count == 0) {
        ++ends_;
      } else {
        bytes_.append(reinterpret_cast<const char*>(bytes), count);
      }
      changed_.notify_all();
    });
  }
  std::string bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }
  int ends() {
    std::lock_guard lock(mutex_);
    return ends_;
  }
  bool waitForEnd() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, seconds(20), [&] { return ends_ > 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string bytes_;
  int ends_ = 0;
};

std::vector<std::string> reportValues(const std::string& report, const std::string& key) {
  std::vector<std::string> values;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(key + " ", 0) == 0) values.push_back(line.substr(key.size() + 1));
  }
  return values;
}

std::string reportValue(const std::string& report, const std::string& key) {
  const auto values = reportValues(report, key);
  return values.empty() ? std::string("<missing>") : values.front();
}

std::unique_ptr<Process> startChild(std::vector<std::string> arguments) {
  auto process = std::make_unique<Process>();
  process->setExecutablePath(childProgram());
  process->setArguments(std::move(arguments));
  return process;
}

// What the child is given: the arguments after its own path, the working
// directory, exactly the environment passed, /dev/null as input, its own
// process group, and a fresh signal state although the host blocks a signal
// and ignores SIGPIPE and SIGURG (which exec would keep ignored).
TEST(Process, ChildReceivesExactlyWhatItWasLaunchedWith) {
  TemporaryDirectory directory;
  const std::string reportPath = directory.file("report");
  Process process;
  process.setExecutablePath(childProgram());
  process.setArguments({"report", reportPath, "with space", ""});
  process.setCurrentDirectory(directory.path());
  process.setEnvironment({{"ONLY", "this"}, {"EMPTY", ""}, {"EQUALS", "a=b"}});
  process.setStandardInputToNullDevice();

  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previousPipe {};
  struct sigaction previousUrgent {};
  ::sigaction(SIGPIPE, &ignore, &previousPipe);
  ::sigaction(SIGURG, &ignore, &previousUrgent);
  sigset_t blockUsr1, previousMask;
  sigemptyset(&blockUsr1);
  sigaddset(&blockUsr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blockUsr1, &previousMask);
  const auto failure = process.launch();
  ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
  ::sigaction(SIGURG, &previousUrgent, nullptr);
  ::sigaction(SIGPIPE, &previousPipe, nullptr);

  ASSERT_FALSE(failure) << failure->description;
  process.waitUntilExit();
  ASSERT_EQ(process.terminationStatus(), 0);
  const std::string report = readFile(reportPath);
  EXPECT_EQ(reportValues(report, "argument"),
            (std::vector<std::string>{childProgram(), "report", reportPath, "with space", ""}));
  EXPECT_EQ(reportValue(report, "directory"), directory.path());
  EXPECT_EQ(reportValues(report, "environment"), (std::vector<std::string>{"EMPTY=", "EQUALS=a=b", "ONLY=this"}));
  EXPECT_EQ(reportValue(report, "stdin"), "/dev/null");
  EXPECT_EQ(reportValue(report, "own-group"), "yes");
  EXPECT_EQ(reportValue(report, "blocked-signals"), "none");
  EXPECT_EQ(reportValue(report, "sigpipe"), "default");
  EXPECT_EQ(reportValue(report, "ignored-signals"), "none");
}

// Descriptors the host opened without close-on-exec, one of them a pipe, and
// the pipes of the child's own output, never reach the child: it holds 0, 1
// and 2 only.
TEST(Process, ChildHoldsNoHostDescriptorButTheStandardStreams) {
  TemporaryDirectory directory;
  const int inheritable = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  int inheritablePipe[2];
  ASSERT_EQ(::pipe(inheritablePipe), 0);
  ASSERT_GE(inheritable, 0);

  auto output = newPipe();
  auto errors = newPipe();
  ASSERT_TRUE(output && errors);
  Process process;
  process.setExecutablePath(childProgram());
  process.setArguments({"report", directory.file("report")});
  process.setStandardOutput(output);
  process.setStandardError(errors);
  ASSERT_FALSE(process.launch());
  process.waitUntilExit();
  ::close(inheritable);
  ::close(inheritablePipe[0]);
  ::close(inheritablePipe[1]);

  EXPECT_EQ(reportValues(readFile(directory.file("report")), "descriptor"),
            (std::vector<std::string>{"0", "1", "2"}));
}

// The refusals an older kernel makes of close_range with the close-on-exec
// flag, and, beyond them, a /proc the child cannot list.
const struct OlderKernel {
  const char* name;
  std::vector<talven::testing::SystemCallFailure> failures;
} kOlderKernels[] = {
    {"close_range missing (before 5.9)", {{SYS_close_range, ENOSYS, std::nullopt}}},
    {"close_range refusing the flag (5.9, 5.10)", {{SYS_close_range, EINVAL, std::nullopt}}},
    // The child's own listing opens /proc/self/fd with exactly these flags;
    // the report child's opendir adds O_NONBLOCK, and is let through.
    {"close_range missing and /proc not listable",
     {{SYS_close_range, ENOSYS, std::nullopt},
      {SYS_openat, EACCES,
       talven::testing::SystemCallFailure::ArgumentEquals{2, O_RDONLY | O_DIRECTORY | O_CLOEXEC}}}},
};

// Arguments: the kernel's name in the table, the report file.
const talven::testing::ChildTestBody kLaunchOnAnOlderKernel(
    "Process.launchOnAnOlderKernel",
    [](const std::vector<std::string>& arguments, talven::testing::ChildReport& report) {
      const auto* kernel = std::find_if(std::begin(kOlderKernels), std::end(kOlderKernels),
                                        [&](const auto& candidate) { return candidate.name == arguments.at(0); });
      ASSERT_NE(kernel, std::end(kOlderKernels)) << arguments.at(0);
      startProcessLayer();
      // Without close-on-exec, low and far above the rest.
      const int inheritable = ::open("/dev/null", O_RDONLY);
      ASSERT_GE(inheritable, 0);
      ASSERT_EQ(::dup2(inheritable, 900), 900);
      talven::testing::failSystemCalls(kernel->failures);
      Process process;
      process.setExecutablePath(childProgram());
      process.setArguments({"report", arguments.at(1)});
      const auto failure = process.launch();
      report.add("failure", failure ? failure->description : "none");
      if (!failure) process.waitUntilExit();
      report.add("status", std::to_string(process.terminationStatus()));
    });

// On a kernel whose close_range cannot mark descriptors close-on-exec, a
// child still starts and still holds none of the host's but 0, 1 and 2.
TEST(Process, OnAnOlderKernelTheChildStartsWithTheStandardStreamsOnly) {
  for (const auto& kernel : kOlderKernels) {
    SCOPED_TRACE(kernel.name);
    TemporaryDirectory directory;
    const auto outcome = kLaunchOnAnOlderKernel.run({kernel.name, directory.file("report")});
    if (!outcome) continue;  // run() has failed or skipped the test, and said why
    ASSERT_EQ(outcome->report.value("failure"), "none");
    ASSERT_EQ(outcome->report.value("status"), "0");
    EXPECT_EQ(reportValues(readFile(directory.file("report")), "descriptor"),
              (std::vector<std::string>{"0", "1", "2"}));
  }
}

// A program named by a path into /proc/self/fd, over a descriptor of the
// host that only names it, runs: the exec resolves the path before the
// descriptor closes, and the child still holds 0, 1 and 2 only.
TEST(Process, ProgramNamedThroughAHostDescriptorRuns) {
  TemporaryDirectory directory;
  const int program = ::open(childProgram().c_str(), O_PATH | O_CLOEXEC);
  ASSERT_GE(program, 0);
  const std::string path = "/proc/self/fd/" + std::to_string(program);
  Process process;
  process.setExecutablePath(path);
  process.setArguments({"report", directory.file("report")});
  const auto failure = process.launch();
  ::close(program);
  ASSERT_FALSE(failure) << failure->description;
  process.waitUntilExit();
  ASSERT_EQ(process.terminationStatus(), 0);
  const std::string report = readFile(directory.file("report"));
  EXPECT_EQ(reportValue(report, "argument"), path);
  EXPECT_EQ(reportValues(report, "descriptor"), (std::vector<std::string>{"0", "1", "2"}));
}

// The child runs on the host's memory until its exec; what it does there,
// its failures included, leaves the launching thread's errno as it was.
TEST(Process, AChildThatFailsLeavesTheLaunchingThreadsErrnoAlone) {
  TemporaryDirectory directory;
  const struct {
    const char* name;
    std::string executable;
    std::string currentDirectory;
  } cases[] = {
      {"exec", directory.file("missing"), directory.path()},
      {"working directory", childProgram(), directory.file("missing")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    process_detail::ChildStartPlan plan;
    std::vector<std::string> texts{c.executable, "pause"};
    std::vector<char*> argv{texts[0].data(), texts[1].data(), nullptr};
    char* noEnvironment[] = {nullptr};
    plan.executable = c.executable.c_str();
    plan.argv = argv.data();
    plan.envp = noEnvironment;
    plan.currentDirectory = c.currentDirectory.c_str();
    constexpr int kMark = 4242;
    errno = kMark;
    const auto started = process_detail::startChild(plan);
    const int after = errno;
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), ENOENT);
    EXPECT_EQ(after, kMark);
  }
}

volatile sig_atomic_t gHandlerRanOutsideTheBody = 0;
volatile pid_t gBodyPid = 0;

// Arguments: none.
const talven::testing::ChildTestBody kLaunchUnderSignals(
    "Process.launchUnderSignals", [](const std::vector<std::string>&, talven::testing::ChildReport& report) {
      startProcessLayer();
      gBodyPid = ::getpid();
      struct sigaction handle {};
      handle.sa_handler = [](int) {
        if (::getpid() != gBodyPid) gHandlerRanOutsideTheBody = 1;
      };
      handle.sa_flags = SA_RESTART;
      ASSERT_EQ(::sigaction(SIGUSR1, &handle, nullptr), 0);
      // Signals the whole group, which a new child belongs to until it has
      // made a group of its own.
      std::atomic<bool> stop = false;
      std::thread signaller([&] {
        while (!stop) ::kill(0, SIGUSR1);
      });
      int failed = 0;
      int endedOtherwise = 0;
      for (int round = 0; round < 300; ++round) {
        Process process;
        process.setExecutablePath(childProgram());
        process.setArguments({"print", "", "", "0"});
        if (const auto failure = process.launch()) {
          ++failed;
          report.add("failure", failure->description);
          continue;
        }
        process.waitUntilExit();
        // A child ended by the group's signal before its exec is no fault.
        const int status = process.terminationStatus();
        if (status != 0 && status != SIGUSR1) ++endedOtherwise;
      }
      stop = true;
      signaller.join();
      report.add("failed", std::to_string(failed));
      report.add("ended otherwise", std::to_string(endedOtherwise));
      report.add("handler ran outside", std::to_string(gHandlerRanOutsideTheBody));
    });

// No handler of the host ever runs in a child before its exec, however
// often signals reach it there: it would run on the child's stack and on the
// host's memory.
TEST(Process, NoHostHandlerRunsInAChildBeforeItsExec) {
  const auto outcome = kLaunchUnderSignals.run({});
  if (!outcome) return;  // run() has failed or skipped the test, and said why
  EXPECT_EQ(outcome->report.value("handler ran outside"), "0");
  EXPECT_EQ(outcome->report.value("ended otherwise"), "0");
  EXPECT_EQ(outcome->report.value("failed"), "0") << outcome->report.value("failure");
}

// The environment is the host's own when none is set, and the inherited
// standard input is the host's.
TEST(Process, UnsetEnvironmentAndInputAreTheHosts) {
  TemporaryDirectory directory;
  ::setenv("TALVEN_PROCESS_TEST_MARK", "inherited", 1);
  Process process;
  process.setExecutablePath(childProgram());
  process.setArguments({"report", directory.file("report")});
  ASSERT_FALSE(process.launch());
  process.waitUntilExit();
  ::unsetenv("TALVEN_PROCESS_TEST_MARK");
  const std::string report = readFile(directory.file("report"));
  const auto environment = reportValues(report, "environment");
  EXPECT_NE(std::find(environment.begin(), environment.end(), "TALVEN_PROCESS_TEST_MARK=inherited"),
            environment.end());
  char hostInput[4096];
  const ssize_t length = ::readlink("/proc/self/fd/0", hostInput, sizeof hostInput);
  ASSERT_GT(length, 0);
  EXPECT_EQ(reportValue(report, "stdin"), std::string(hostInput, static_cast<std::size_t>(length)));
}

TEST(CurrentEnvironment, MirrorsTheProcessEnvironment) {
  ::setenv("TALVEN_ENVIRONMENT_PROBE", "a=b=c", 1);
  const auto environment = currentEnvironment();
  ::unsetenv("TALVEN_ENVIRONMENT_PROBE");
  ASSERT_TRUE(environment.count("TALVEN_ENVIRONMENT_PROBE"));
  EXPECT_EQ(environment.at("TALVEN_ENVIRONMENT_PROBE"), "a=b=c");
  EXPECT_EQ(environment.count("PATH"), ::getenv("PATH") != nullptr ? 1u : 0u);
}

// A launch that cannot start reports the errno and names the executable with
// the system's reason; nothing is left running.
TEST(Process, LaunchFailureCarriesErrnoAndNamedReason) {
  TemporaryDirectory directory;
  talven::testing::writeFile(directory.file("not-executable"), "#!/bin/sh\n", 0600);
  const struct {
    std::string executable;
    std::string currentDirectory;
    int errorNumber;
    std::string description;
  } cases[] = {
      {directory.file("missing"), "", ENOENT, "missing could not be started: No such file or directory"},
      {directory.file("not-executable"), "", EACCES, "not-executable could not be started: Permission denied"},
      {childProgram(), directory.file("no-such-directory"), ENOENT,
       "talven-process-test-child could not be started: No such file or directory"},
  };
  const int zombiesBefore = zombieChildCount();
  for (const auto& c : cases) {
    Process process;
    process.setExecutablePath(c.executable);
    process.setArguments({"pause"});
    if (!c.currentDirectory.empty()) process.setCurrentDirectory(c.currentDirectory);
    const auto failure = process.launch();
    ASSERT_TRUE(failure) << c.executable;
    EXPECT_EQ(failure->errorNumber, c.errorNumber) << c.executable;
    EXPECT_EQ(failure->description, c.description);
    EXPECT_FALSE(process.isRunning());
    EXPECT_EQ(process.processIdentifier(), 0);
  }
  EXPECT_TRUE(waitUntil([&] { return zombieChildCount() == zombiesBefore; }));
}

// The steps of a launch around the fork that the kernel may refuse.
const struct RefusedLaunchStep {
  const char* name;
  std::vector<talven::testing::SystemCallFailure> failures;
  bool standardInputClosed;  // so the null device opens as 0 and must be copied above 2
  int errorNumber;
  const char* reason;
} kRefusedLaunchSteps[] = {
    {"the child's pidfd", {{SYS_pidfd_open, EMFILE, std::nullopt}}, false, EMFILE, "Too many open files"},
    {"watching the child",
     {{SYS_epoll_ctl, ENOSPC, talven::testing::SystemCallFailure::ArgumentEquals{1, EPOLL_CTL_ADD}}}, false, ENOSPC,
     "No space left on device"},
    {"copying the null device above the standard streams",
     {{SYS_fcntl, EMFILE, talven::testing::SystemCallFailure::ArgumentEquals{1, F_DUPFD_CLOEXEC}}}, true, EMFILE,
     "Too many open files"},
};

// Arguments: the step's name.
const talven::testing::ChildTestBody kLaunchWithARefusedStep(
    "Process.launchWithARefusedStep",
    [](const std::vector<std::string>& arguments, talven::testing::ChildReport& report) {
      const auto* step = std::find_if(std::begin(kRefusedLaunchSteps), std::end(kRefusedLaunchSteps),
                                      [&](const auto& candidate) { return candidate.name == arguments.at(0); });
      ASSERT_NE(step, std::end(kRefusedLaunchSteps)) << arguments.at(0);
      startProcessLayer();
      Process process;
      process.setExecutablePath(childProgram());
      process.setArguments({"pause"});
      if (step->standardInputClosed) {
        ::close(STDIN_FILENO);
        process.setStandardInputToNullDevice();
      }
      talven::testing::failSystemCalls(step->failures);
      const auto failure = process.launch();
      report.add("failure", failure ? std::to_string(failure->errorNumber) + " " + failure->description : "none");
      report.add("running", process.isRunning() ? "true" : "false");
      report.add("pid", std::to_string(process.processIdentifier()));
    });

// A step of the launch that the kernel refuses fails it with that step's
// errno and reason, and a child already forked is ended, not left running.
TEST(Process, ARefusedLaunchStepFailsWithItsErrnoAndLeavesNothingRunning) {
  for (const auto& step : kRefusedLaunchSteps) {
    SCOPED_TRACE(step.name);
    const auto outcome = kLaunchWithARefusedStep.run({step.name});
    if (!outcome) continue;  // run() has failed or skipped the test, and said why
    EXPECT_EQ(outcome->report.value("failure"), std::to_string(step.errorNumber) +
                                                    " talven-process-test-child could not be started: " + step.reason);
    EXPECT_EQ(outcome->report.value("running"), "false");
    EXPECT_EQ(outcome->report.value("pid"), "0");
    EXPECT_TRUE(outcome->leftRunning.empty());
  }
}

// A NUL byte anywhere in the command would cut a text short at the exec and
// run something else; the whole command is refused and nothing runs.
TEST(Process, CommandHoldingANulByteIsRefusedAndNothingRuns) {
  using namespace std::string_literals;
  TemporaryDirectory directory;
  const std::string marker = directory.file("ran");
  const struct {
    const char* name;
    std::string executable;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> environment;
    std::string currentDirectory;
  } cases[] = {
      {"program", "/usr/bin/touch\0-x"s, {marker}, {}, ""},
      {"argument", "/usr/bin/touch", {marker, "b\0c"s}, {}, ""},
      {"environment name", "/usr/bin/touch", {marker}, {{"A\0B"s, "1"}}, ""},
      {"environment value", "/usr/bin/touch", {marker}, {{"A", "1\0"s}}, ""},
      {"working directory", "/usr/bin/touch", {marker}, {}, directory.path() + "\0/x"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process process;
    process.setExecutablePath(c.executable);
    process.setArguments(c.arguments);
    if (!c.environment.empty()) process.setEnvironment(c.environment);
    if (!c.currentDirectory.empty()) process.setCurrentDirectory(c.currentDirectory);
    const auto failure = process.launch();
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->errorNumber, EINVAL);
    EXPECT_FALSE(process.isRunning());
    EXPECT_EQ(process.processIdentifier(), 0);
  }
  // The same command without the NUL byte does run: the refusal is the byte's.
  Process clean;
  clean.setExecutablePath("/usr/bin/touch");
  clean.setArguments({marker + ".clean"});
  ASSERT_FALSE(clean.launch());
  clean.waitUntilExit();
  EXPECT_TRUE(std::ifstream(marker + ".clean").good());
  EXPECT_FALSE(std::ifstream(marker).good()) << "a refused command ran";
}

TEST(Process, LaunchesOnlyOnce) {
  Process process;
  process.setExecutablePath(childProgram());
  process.setArguments({"print", "", "", "0"});
  ASSERT_FALSE(process.launch());
  EXPECT_TRUE(process.launch());
  process.waitUntilExit();
}

// The termination status is the exit status, or the number of the signal
// that ended the child.
TEST(Process, TerminationStatusIsExitStatusOrSignalNumber) {
  const struct {
    std::vector<std::string> arguments;
    std::function<void(Process&)> act;
    std::int32_t status;
  } cases[] = {
      {{"print", "", "", "0"}, nullptr, 0},
      {{"print", "", "", "3"}, nullptr, 3},
      {{"print", "", "", "255"}, nullptr, 255},
      {{"raise", "10"}, nullptr, SIGUSR1},
      {{"pause"}, [](Process& p) { p.terminate(); }, SIGTERM},
      {{"pause"}, [](Process& p) { ASSERT_TRUE(p.sendSignal(SIGKILL)); }, SIGKILL},
  };
  for (const auto& c : cases) {
    auto process = startChild(c.arguments);
    ASSERT_FALSE(process->launch());
    if (c.act) c.act(*process);
    process->waitUntilExit();
    EXPECT_FALSE(process->isRunning());
    EXPECT_EQ(process->terminationStatus(), c.status) << c.arguments.front();
  }
}

// A child ignoring SIGTERM survives terminate(); the deadline wait reports
// that, and the wait without deadline returns once SIGKILL has ended it.
TEST(Process, WaitUntilExitHonoursTheDeadline) {
  auto process = startChild({"ignore-term"});
  auto output = newPipe();
  PipeCollector ready(output);
  process->setStandardOutput(output);
  ASSERT_FALSE(process->launch());
  output->closeWritingEnd();
  ASSERT_TRUE(waitUntil([&] { return ready.bytes() == "ready"; }));
  ASSERT_TRUE(process->isRunning());
  process->terminate();
  EXPECT_FALSE(process->waitUntilExit(steady_clock::now() + milliseconds(200)));
  EXPECT_TRUE(process->isRunning());
  ASSERT_TRUE(process->sendSignal(SIGKILL));
  EXPECT_TRUE(process->waitUntilExit(steady_clock::now() + seconds(20)));
  EXPECT_EQ(process->terminationStatus(), SIGKILL);
  process->waitUntilExit();
}

// A child is reaped as soon as it exits even when nobody holds its Process:
// the probe with signal 0 then fails with ESRCH and no zombie stays.
TEST(Process, ExitedChildIsReapedWithoutAnyHolder) {
  const int zombiesBefore = zombieChildCount();
  pid_t pid = 0;
  {
    auto process = startChild({"pause"});
    ASSERT_FALSE(process->launch());
    pid = process->processIdentifier();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, 0), 0);
  }
  ASSERT_EQ(::kill(pid, SIGTERM), 0);  // not reaped yet, so the pid is still the child's
  EXPECT_TRUE(waitUntil([&] { return ::kill(pid, 0) == -1 && errno == ESRCH; }));
  EXPECT_EQ(zombieChildCount(), zombiesBefore);
}

// Once the child is reported ended it is reaped: signals after that fail
// with ESRCH instead of reaching a reused pid.
TEST(Process, SignalsAfterTheReapFail) {
  auto process = startChild({"print", "", "", "7"});
  ASSERT_FALSE(process->launch());
  process->waitUntilExit();
  EXPECT_FALSE(process->isRunning());
  EXPECT_EQ(process->terminationStatus(), 7);
  EXPECT_EQ(process->sendSignal(SIGTERM).error(), ESRCH);
  process->terminate();  // harmless once ended
  EXPECT_FALSE(process->handle().holdsDescriptor()) << "a reaped child is named by no handle";
}

TEST(Process, NeverLaunchedProcessIsNotRunningAndHasNoPid) {
  Process process;
  EXPECT_FALSE(process.isRunning());
  EXPECT_EQ(process.processIdentifier(), 0);
  EXPECT_EQ(process.sendSignal(SIGTERM).error(), ESRCH);
  process.waitUntilExit();
  EXPECT_TRUE(process.waitUntilExit(steady_clock::now()));
}

// Both streams arrive whole and apart, each ends exactly once, and once the
// child is reported ended everything it wrote has been handed over.
TEST(Pipe, CarriesBothStreamsWholeAndCompleteByTheTimeTheChildIsReaped) {
  for (const long long bytes : {0LL, 1LL, 65536LL, 3LL * 1024 * 1024 + 17}) {
    auto output = newPipe();
    auto errors = newPipe();
    ASSERT_TRUE(output && errors);
    PipeCollector outputCollector(output);
    PipeCollector errorCollector(errors);
    auto process = startChild({"flood", std::to_string(bytes)});
    process->setStandardOutput(output);
    process->setStandardError(errors);
    ASSERT_FALSE(process->launch());
    output->closeWritingEnd();
    errors->closeWritingEnd();
    process->waitUntilExit();
    EXPECT_EQ(outputCollector.bytes().size(), static_cast<std::size_t>(bytes));
    ASSERT_TRUE(outputCollector.waitForEnd());
    ASSERT_TRUE(errorCollector.waitForEnd());
    EXPECT_EQ(outputCollector.bytes(), std::string(static_cast<std::size_t>(bytes), 'x'));
    EXPECT_EQ(errorCollector.bytes(), "");
    output->closeReadingEnd();
    errors->closeReadingEnd();
    EXPECT_EQ(outputCollector.ends(), 1);
    EXPECT_EQ(errorCollector.ends(), 1);
  }
}

TEST(Pipe, StandardErrorIsKeptApartFromStandardOutput) {
  auto output = newPipe();
  auto errors = newPipe();
  PipeCollector outputCollector(output);
  PipeCollector errorCollector(errors);
  auto process = startChild({"print", "to out", "to err", "0"});
  process->setStandardOutput(output);
  process->setStandardError(errors);
  ASSERT_FALSE(process->launch());
  output->closeWritingEnd();
  errors->closeWritingEnd();
  ASSERT_TRUE(outputCollector.waitForEnd());
  ASSERT_TRUE(errorCollector.waitForEnd());
  EXPECT_EQ(outputCollector.bytes(), "to out");
  EXPECT_EQ(errorCollector.bytes(), "to err");
  process->waitUntilExit();
}

// Once clearReadabilityHandler or closeReadingEnd has returned, the handler
// never runs again, though the child goes on writing; both are safe from
// another thread while the drain is in full flow, and from inside the handler.
TEST(Pipe, HandlerNeverRunsAfterItIsClearedOrTheReadingEndClosed) {
  startProcessLayer();
  const int descriptorsBefore = openDescriptorCount();
  for (int round = 0; round < 40; ++round) {
    auto output = newPipe();
    ASSERT_TRUE(output);
    std::atomic<bool> stopped = false;
    std::atomic<int> lateCalls = 0;
    std::atomic<long> received = 0;
    const bool fromHandler = round % 4 == 3;
    const bool close = round % 2 == 1;
    std::weak_ptr<Pipe> weakOutput = output;
    output->setReadabilityHandler([&, weakOutput](const std::uint8_t*, std::size_t count) {
      if (stopped) ++lateCalls;
      received += static_cast<long>(count);
      if (fromHandler && received > 1 << 20) {
        if (auto pipe = weakOutput.lock()) {
          if (close) {
            pipe->closeReadingEnd();
          } else {
            pipe->clearReadabilityHandler();
          }
          stopped = true;
        }
      }
    });
    auto process = startChild({"flood", std::to_string(1LL << 30)});
    process->setStandardOutput(output);
    ASSERT_FALSE(process->launch());
    output->closeWritingEnd();
    if (!fromHandler) {
      ASSERT_TRUE(waitUntil([&] { return received.load() > (1 << 20); }));
      if (close) {
        output->closeReadingEnd();
      } else {
        output->clearReadabilityHandler();
      }
      stopped = true;
    } else {
      ASSERT_TRUE(waitUntil([&] { return stopped.load(); }));
    }
    // Orders nothing: a window in which a late call would show; a sound
    // pipe makes none however long it is.
    std::this_thread::sleep_for(milliseconds(5));
    EXPECT_EQ(lateCalls.load(), 0) << "round " << round;
    process->sendSignal(SIGKILL);  // a closed reading end may have ended it already
    process->waitUntilExit();
  }
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
}

// A pipe released while its child still writes closes its reading end; the
// writer then sees a broken pipe and the handler's owner is never called.
// A child that outlives the reader of its output writes on undisturbed: the
// released pipe is drained to its end, and only then closed.
TEST(Pipe, ReleasedPipeDrainsToTheEndWithoutItsHandlerThenCloses) {
  startProcessLayer();
  const int descriptorsBefore = openDescriptorCount();
  auto process = startChild({"flood", std::to_string(64LL << 20)});
  std::atomic<long> received = 0;
  {
    auto output = newPipe();
    output->setReadabilityHandler([&](const std::uint8_t*, std::size_t count) { received += static_cast<long>(count); });
    process->setStandardOutput(output);
    ASSERT_FALSE(process->launch());
    output->closeWritingEnd();
    ASSERT_TRUE(waitUntil([&] { return received.load() > 0; }));
  }
  const long receivedWhenReleased = received.load();
  process->waitUntilExit();
  EXPECT_EQ(process->terminationStatus(), 0) << "no SIGPIPE, no stall";
  EXPECT_EQ(received.load(), receivedWhenReleased) << "the handler is not called after release";
  EXPECT_TRUE(waitUntil([&] { return openDescriptorCount() == descriptorsBefore; }));
}

// Many launches with pipes leave no descriptor, thread or zombie behind.
TEST(Process, ManyLaunchesLeaveNoDescriptorThreadOrZombie) {
  startProcessLayer();
  const int descriptorsBefore = openDescriptorCount();
  const int threadsBefore = threadCount();
  const int zombiesBefore = zombieChildCount();
  for (int round = 0; round < 200; ++round) {
    auto output = newPipe();
    auto errors = newPipe();
    PipeCollector outputCollector(output);
    auto process = startChild(round % 2 ? std::vector<std::string>{"pause"}
                                        : std::vector<std::string>{"print", "out", "err", "0"});
    process->setStandardOutput(output);
    process->setStandardError(errors);
    process->setStandardInputToNullDevice();
    ASSERT_FALSE(process->launch());
    output->closeWritingEnd();
    errors->closeWritingEnd();
    if (round % 2) process->terminate();
    process->waitUntilExit();
    output->closeReadingEnd();
    errors->closeReadingEnd();
  }
  EXPECT_EQ(openDescriptorCount(), descriptorsBefore);
  EXPECT_EQ(threadCount(), threadsBefore);
  EXPECT_TRUE(waitUntil([&] { return zombieChildCount() == zombiesBefore; }));
}

}  // namespace
}  // namespace talven::platform
