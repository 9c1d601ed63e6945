#include "proxy/proxy_command_runner.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>

#include "platform/network_setup_tool.h"
#include "platform/unique_fd.h"
#include "tests/support/process_test_support.h"
#include "tests/support/syscall_failure.h"
#include "tests/proxy/proxy_test_support.h"

namespace talven::proxy {
namespace {

using namespace std::chrono_literals;
using talven::testing::LogCapture;
using talven::testing::StandInNetworkSetup;

const std::string kNetworkSetup = platform::networkSetupToolPath();

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(ProxyLineValue, ReadsTheFirstLineThatStartsWithExactlyTheKeyAndAColon) {
  const std::string query =
      "Enabled: Yes\nServer:  127.0.0.1 \n\n  Port:\t7890  \r\nAuthenticated Proxy Enabled: 0\nPort: 1\n";
  EXPECT_EQ(proxyLineValue(query, "Enabled"), "Yes");
  EXPECT_EQ(proxyLineValue(query, "Server"), "127.0.0.1");
  EXPECT_EQ(proxyLineValue(query, "Port"), "7890");  // the first of two Port lines
  EXPECT_EQ(proxyLineValue(query, "Authenticated Proxy Enabled"), "0");
  EXPECT_EQ(proxyLineValue(query, "Missing"), "");
  // Other words before the key, another letter case, or a blank before the
  // colon do not match.
  EXPECT_EQ(proxyLineValue("The Port: 1\n", "Port"), "");
  EXPECT_EQ(proxyLineValue("port: 1\n", "Port"), "");
  EXPECT_EQ(proxyLineValue("Port : 1\n", "Port"), "");
  EXPECT_EQ(proxyLineValue("Server:\n", "Server"), "");
  EXPECT_EQ(proxyLineValue("Server: a:b\n", "Server"), "a:b");
  EXPECT_EQ(proxyLineValue("", "Enabled"), "");
}

TEST(NetworkServiceNames, ReadsNamesAfterTheHeaderAndRefusesAnythingElse) {
  const std::string header = std::string(kNetworkServiceListHeader) + "\n";
  const struct {
    std::string listing;
    std::optional<std::vector<std::string>> expected;
  } cases[] = {
      {header + "Wi-Fi\n*Ethernet\nUSB 10/100 LAN\n", std::vector<std::string>{"Wi-Fi", "Ethernet", "USB 10/100 LAN"}},
      {"\n  " + header + "\n  Wi-Fi  \n\n", std::vector<std::string>{"Wi-Fi"}},
      {header + "* Thunderbolt Bridge\n", std::vector<std::string>{"Thunderbolt Bridge"}},
      {header + "**Twice\n", std::vector<std::string>{"*Twice"}},  // only the first asterisk marks it
      {header, std::vector<std::string>{}},
      {header + "*\n", std::nullopt},
      {header + "Wi-Fi\n * \n", std::nullopt},
      {"** Error: Unable to read network services.\n" + header + "Wi-Fi\n", std::nullopt},
      {"Wi-Fi\n", std::nullopt},
      {"", std::nullopt},
      {"\n \n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(networkServiceNames(c.listing), c.expected) << c.listing;
}

// The desktop tool runs the KDE backend its environment names (when that is
// a descriptor of its parent), so the host names its held one, and nothing
// it was itself given.
TEST(NetworkSetupToolEnvironment, NamesTheHeldBackendAndNothingTheHostWasGiven) {
  const std::string variable = platform::kKdeNetworkSetupBackendVariable;
  const std::map<std::string, std::string> given{{"PATH", "/usr/bin"}, {variable, "/proc/1/fd/3"}};
  EXPECT_EQ(networkSetupToolEnvironment(given, std::nullopt), (std::map<std::string, std::string>{{"PATH", "/usr/bin"}}));
  EXPECT_EQ(networkSetupToolEnvironment(given, "/proc/42/fd/7"),
            (std::map<std::string, std::string>{{"PATH", "/usr/bin"}, {variable, "/proc/42/fd/7"}}));
  EXPECT_EQ(networkSetupToolEnvironment({{"HOME", "/h"}}, "/proc/42/fd/7"),
            (std::map<std::string, std::string>{{"HOME", "/h"}, {variable, "/proc/42/fd/7"}}));
}

TEST(IsReadingProxyCommand, QueriesAndTheListingReadEverythingElseWrites) {
  EXPECT_TRUE(isReadingProxyCommand({"-getwebproxy", "Wi-Fi"}));
  EXPECT_TRUE(isReadingProxyCommand({"-getsocksfirewallproxy", "Wi-Fi"}));
  EXPECT_TRUE(isReadingProxyCommand({"-listallnetworkservices"}));
  EXPECT_FALSE(isReadingProxyCommand({"-setwebproxystate", "Wi-Fi", "off"}));
  EXPECT_FALSE(isReadingProxyCommand({"-listnetworkserviceids"}));
  EXPECT_FALSE(isReadingProxyCommand({}));
}

// Real processes: the stand-in tool and small system programs.
class ProxyCommandRunnerProcesses : public ::testing::Test {
 protected:
  // As the host does at its start: the tool's descriptors are held for the
  // process's life, not counted against any one command.
  void SetUp() override { platform::heldNetworkSetupTools(); }
  StandInNetworkSetup networkSetup;
};

TEST_F(ProxyCommandRunnerProcesses, AReadingCommandReturnsTheToolsOutputAndPassesNamesWithBlanksAsOneArgument) {
  networkSetup.addService("USB 10/100 LAN", "ID-1", talven::testing::proxySetting(true, "127.0.0.1", 7890));
  const auto result = executeProxyCommand(kNetworkSetup, {"-getwebproxy", "USB 10/100 LAN"});
  EXPECT_TRUE(result.succeeded);
  EXPECT_EQ(result.output, "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n");
  EXPECT_EQ(networkSetup.commands(), (std::vector<std::vector<std::string>>{{"-getwebproxy", "USB 10/100 LAN"}}));
}

TEST_F(ProxyCommandRunnerProcesses, AWritingCommandSucceedsWithoutOutputAndTakesEffect) {
  networkSetup.addService("Wi-Fi", "ID-1");
  const auto result = executeProxyCommand(kNetworkSetup, {"-setsecurewebproxy", "Wi-Fi", "proxy.example", "8443"});
  EXPECT_TRUE(result.succeeded);
  EXPECT_EQ(result.output, std::nullopt);
  EXPECT_EQ(networkSetup.proxyOf("Wi-Fi", "secureWeb"), talven::testing::proxySetting(false, "proxy.example", 8443));
}

TEST_F(ProxyCommandRunnerProcesses, ANonZeroExitStatusFailsReadingAndWritingCommands) {
  networkSetup.addService("Wi-Fi", "ID-1");
  networkSetup.addFault({{"verb", "-getwebproxy"}, {"action", "fail"}, {"exitStatus", 1}});
  networkSetup.addFault({{"verb", "-setwebproxystate"}, {"action", "fail"}, {"exitStatus", 1}});
  const auto query = executeProxyCommand(kNetworkSetup, {"-getwebproxy", "Wi-Fi"});
  EXPECT_FALSE(query.succeeded);
  EXPECT_EQ(query.output, std::nullopt);
  EXPECT_FALSE(executeProxyCommand(kNetworkSetup, {"-setwebproxystate", "Wi-Fi", "on"}).succeeded);
  // An unknown service is the tool's own failure.
  EXPECT_FALSE(executeProxyCommand(kNetworkSetup, {"-getsecurewebproxy", "Bluetooth PAN"}).succeeded);
  EXPECT_FALSE(runProcess("/bin/false", {}, 4s));
  EXPECT_EQ(runProcessOutput("/bin/sh", {"-c", "echo partial; exit 3"}, 4s), std::nullopt);
}

TEST_F(ProxyCommandRunnerProcesses, ExitZeroWithEmptyOutputSucceedsWithEmptyText) {
  EXPECT_TRUE(runProcess("/bin/true", {}, 4s));
  EXPECT_EQ(runProcessOutput("/bin/true", {}, 4s), std::optional<std::string>(""));
  const auto result = executeProxyCommand("/bin/true", {"-getwebproxy", "Wi-Fi"});
  EXPECT_TRUE(result.succeeded);
  EXPECT_EQ(result.output, std::optional<std::string>(""));
  // An empty argument list still runs the program.
  EXPECT_TRUE(executeProxyCommand("/bin/true", {}).succeeded);
}

TEST_F(ProxyCommandRunnerProcesses, OutputThatIsNotUtf8FailsAReadingCommand) {
  networkSetup.addService("Wi-Fi", "ID-1");
  networkSetup.addFault({{"verb", "-getwebproxy"}, {"action", "invalidUtf8"}});
  const auto result = executeProxyCommand(kNetworkSetup, {"-getwebproxy", "Wi-Fi"});
  EXPECT_FALSE(result.succeeded);
  EXPECT_EQ(result.output, std::nullopt);
}

// Without draining while the child runs, a child that writes more than a pipe
// holds blocks, never exits, and is failed by the time limit.
TEST_F(ProxyCommandRunnerProcesses, AMebibyteOnEitherStreamDoesNotStallTheCommand) {
  networkSetup.addService("Wi-Fi", "ID-1", talven::testing::proxySetting(true, "127.0.0.1", 7890));
  networkSetup.addService("Ethernet", "ID-2");
  networkSetup.addFault({{"verb", "-getwebproxy"}, {"service", "Wi-Fi"}, {"action", "largeOutput"},
                         {"bytes", 1 << 20}, {"stream", "both"}});
  networkSetup.addFault({{"verb", "-setwebproxystate"}, {"action", "largeOutput"}, {"bytes", 1 << 20},
                         {"stream", "both"}});
  const auto query = executeProxyCommand(kNetworkSetup, {"-getwebproxy", "Wi-Fi"});
  ASSERT_TRUE(query.succeeded);
  ASSERT_TRUE(query.output);
  EXPECT_GE(query.output->size(), std::size_t{1} << 20);
  EXPECT_EQ(proxyLineValue(*query.output, "Server"), "127.0.0.1");
  EXPECT_TRUE(executeProxyCommand(kNetworkSetup, {"-setwebproxystate", "Ethernet", "on"}).succeeded);
}

// The peak resident size of this process, in KiB.
long peakResidentKiB() {
  const std::string status = talven::testing::readFile("/proc/self/status");
  const auto line = status.find("VmHWM:");
  return line == std::string::npos ? -1 : std::stol(status.substr(line + 6));
}

// A command that never stops printing fails without the host keeping what it printed.
TEST_F(ProxyCommandRunnerProcesses, EndlessOutputFailsWithinBoundedMemory) {
  const long peakBefore = peakResidentKiB();
  EXPECT_EQ(runProcessOutput("/usr/bin/yes", {}, 2s), std::nullopt);
  EXPECT_LT(peakResidentKiB() - peakBefore, 64 * 1024) << "KiB of growth";
}

// A tool that ends on SIGTERM is not killed, and is gone when the call returns.
TEST_F(ProxyCommandRunnerProcesses, AHangingCommandIsSentSigtermAtTheLimitAndGoneWhenTheCallReturns) {
  networkSetup.addService("Wi-Fi", "ID-1");
  networkSetup.addFault({{"verb", "-getwebproxy"}, {"action", "hang"}, {"seconds", 60}});
  networkSetup.addFault({{"verb", "-setwebproxystate"}, {"action", "hang"}, {"seconds", 60}});
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"-getwebproxy", "Wi-Fi"},
                                                                      {"-setwebproxystate", "Wi-Fi", "off"}}) {
    const std::size_t journalBefore = networkSetup.journal().size();
    const auto start = std::chrono::steady_clock::now();
    const auto result = executeProxyCommand(kNetworkSetup, arguments);
    const double elapsed = secondsSince(start);
    EXPECT_FALSE(result.succeeded) << arguments[0];
    EXPECT_EQ(result.output, std::nullopt);
    EXPECT_GE(elapsed, 3.9) << arguments[0];
    EXPECT_LE(elapsed, 8.0) << arguments[0];

    const auto journal = networkSetup.journal();
    ASSERT_GT(journal.size(), journalBefore);
    const int pid = journal[journalBefore]["pid"].get<int>();
    EXPECT_TRUE(talven::testing::processIsGoneWithin(pid, 0)) << "ended and reaped, no zombie";
    // The stand-in records the signal it died of: SIGTERM, not SIGKILL.
    const auto lines = networkSetup.journal();
    ASSERT_EQ(lines.size(), journalBefore + 2);
    EXPECT_EQ(lines.back(), (nlohmann::json{{"pid", pid}, {"signal", "SIGTERM"}}));
  }
}

// Ends a stubborn child that a failing runner left, once its descriptor
// shows it is still the child started with `pidFile`.
void killStubbornChild(int pid, const std::string& pidFile) {
  const platform::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return;
  if (talven::testing::readFile("/proc/" + std::to_string(pid) + "/cmdline").find(pidFile) == std::string::npos) return;
  ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
}

// A tool that ignores SIGTERM, and one that also keeps printing, is killed
// a short grace after the limit: once the call returns the process is gone
// and reaped, its output is read no more, and it leaves no descriptor and no
// thread behind. The limit is the call's own, kept short here.
TEST_F(ProxyCommandRunnerProcesses, ACommandIgnoringSigtermIsKilledAfterAShortGraceAndGoneWhenTheCallReturns) {
  constexpr platform::Duration kLimit = 2s;  // long enough for the child to ignore SIGTERM first, on a busy machine
  const std::string stubborn = talven::testing::builtProgram("talven-process-test-child");
  talven::testing::startProcessLayer();
  const int descriptorsBefore = talven::testing::openDescriptorCount();
  const int threadsBefore = talven::testing::threadCount();
  const struct {
    const char* name;
    std::function<bool(const std::string& pidFile)> run;
  } cases[] = {
      {"writing command, waiting",
       [&](const std::string& pidFile) { return runProcess(stubborn, {"stubborn", pidFile, "wait"}, kLimit); }},
      {"reading command, printing without end",
       [&](const std::string& pidFile) {
         return runProcessOutput(stubborn, {"stubborn", pidFile, "print"}, kLimit).has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    talven::testing::TemporaryDirectory scratch;
    const std::string pidFile = scratch.file("pid");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(c.run(pidFile));
    const double elapsed = secondsSince(start);
    const std::string pid = talven::testing::readFile(pidFile);
    ASSERT_FALSE(pid.empty()) << "the child had not started within the limit";
    const bool gone = talven::testing::processIsGoneWithin(std::stoi(pid), 0);
    EXPECT_TRUE(gone) << "still there when the call returned";
    if (!gone) killStubbornChild(std::stoi(pid), pidFile);
    // SIGKILL came only after the grace that SIGTERM was given.
    const double killedAfter = std::chrono::duration<double>(kLimit + kProxyCommandKillGrace).count();
    EXPECT_GE(elapsed, killedAfter - 0.05);
    EXPECT_LE(elapsed, killedAfter + 10.0);
    EXPECT_EQ(talven::testing::openDescriptorCount(), descriptorsBefore);
    EXPECT_EQ(talven::testing::threadCount(), threadsBefore);
  }
}

// Null when this kernel can signal a process group through a pidfd; the
// reason otherwise (before 6.9 the runner signals the group by its id).
const char* groupSignalsUnavailableReason() {
  const platform::UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!self) return "pidfds are unavailable";
  constexpr unsigned kSignalProcessGroup = 1u << 2;
  if (::syscall(SYS_pidfd_send_signal, self.get(), 0, nullptr, kSignalProcessGroup) != 0 && errno == EINVAL) {
    return "this kernel cannot signal a process group through a pidfd (before 6.9)";
  }
  return nullptr;
}

// The journal line of `pid` that carries `key`, once there is one.
std::optional<nlohmann::json> journalLineWith(const StandInNetworkSetup& networkSetup, const std::string& key,
                                              std::optional<int> pid = std::nullopt) {
  for (const auto& line : networkSetup.journal()) {
    if (line.contains(key) && (!pid || line.value("pid", 0) == *pid)) return line;
  }
  return std::nullopt;
}

// The limit and the ladder after it, exactly, read through the runner's
// clock: a tool that ignores SIGTERM is signalled when 4 s have passed since
// its launch, killed 1 s later, and waited for 2 s more. The clock stands
// still, so nothing here depends on how fast the machine is; each wait only
// watches for what has already happened (the tool ignoring SIGTERM, having
// received it, being gone).
TEST_F(ProxyCommandRunnerProcesses, AToolIgnoringSigtermIsSignalledAtFourSecondsAndKilledOneSecondLater) {
  networkSetup.addService("Wi-Fi", "ID-1");
  networkSetup.addFault({{"verb", "-getwebproxy"}, {"action", "hang"}, {"ignoreTerm", true}});
  networkSetup.addFault({{"verb", "-setwebproxystate"}, {"action", "hang"}, {"ignoreTerm", true}});
  const ProxyCommandClock::TimePoint launched{std::chrono::hours(1)};
  for (const auto& arguments : std::vector<std::vector<std::string>>{{"-getwebproxy", "Wi-Fi"},
                                                                      {"-setwebproxystate", "Wi-Fi", "off"}}) {
    SCOPED_TRACE(arguments[0]);
    const std::size_t journalBefore = networkSetup.journal().size();
    int pid = 0;
    std::vector<platform::Duration> deadlines;
    ProxyCommandClock clock;
    clock.now = [&] { return launched; };
    clock.wait = [&](ProxyCommandClock::TimePoint deadline, const ProxyCommandClock::Wait& waitUntil) {
      deadlines.push_back(deadline - launched);
      const bool observed = talven::testing::waitUntil(
          [&] {
            const auto journal = networkSetup.journal();
            if (journal.size() <= journalBefore) return false;
            pid = journal[journalBefore]["pid"].get<int>();
            switch (deadlines.size()) {
              case 1: return journalLineWith(networkSetup, "ignoringSigterm", pid).has_value();
              case 2: return journalLineWith(networkSetup, "ignored", pid).has_value();
              default: return true;
            }
          },
          std::chrono::seconds(30));
      EXPECT_TRUE(observed) << "wait " << deadlines.size();
      // Until SIGKILL the tool is still there whenever the runner looks.
      if (deadlines.size() < 3) return waitUntil(std::chrono::steady_clock::now());
      return waitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    };
    const auto result = executeProxyCommand(kNetworkSetup, arguments, nullptr, clock);
    EXPECT_FALSE(result.succeeded);
    EXPECT_EQ(deadlines, (std::vector<platform::Duration>{4s, 5s, 7s}));
    EXPECT_TRUE(talven::testing::processIsGoneWithin(pid, 0)) << "killed and reaped when the call returned";
  }
}

// Both commands, with a child left holding standard output that ends at
// SIGTERM and one that only ends at SIGKILL: each answer is good, and the
// child is gone once the call returns.
void expectAChildLeftHoldingOutputToBeEnded(StandInNetworkSetup& networkSetup) {
  networkSetup.addService("Wi-Fi", "ID-1", talven::testing::proxySetting(true, "127.0.0.1", 7890));
  for (const bool ignoreTerm : {false, true}) {
    SCOPED_TRACE(ignoreTerm ? "the child ignores SIGTERM" : "the child ends at SIGTERM");
    networkSetup.clearFaults();
    // The child would hold this test's own output (and so ctest) for a minute at most.
    for (const char* verb : {"-getwebproxy", "-setwebproxystate"}) {
      networkSetup.addFault({{"verb", verb}, {"action", "leaveChild"}, {"ignoreTerm", ignoreTerm}, {"seconds", 60}});
    }
    networkSetup.save();
    for (const auto& arguments : std::vector<std::vector<std::string>>{{"-getwebproxy", "Wi-Fi"},
                                                                        {"-setwebproxystate", "Wi-Fi", "on"}}) {
      SCOPED_TRACE(arguments[0]);
      const std::size_t journalBefore = networkSetup.journal().size();
      const auto result = executeProxyCommand(kNetworkSetup, arguments);
      EXPECT_TRUE(result.succeeded);
      if (arguments[0] == "-getwebproxy") {
        EXPECT_EQ(result.output, "Enabled: Yes\nServer: 127.0.0.1\nPort: 7890\nAuthenticated Proxy Enabled: 0\n");
      }
      const auto journal = networkSetup.journal();
      ASSERT_GT(journal.size(), journalBefore);
      const auto left = journalLineWith(networkSetup, "child", journal[journalBefore]["pid"].get<int>());
      ASSERT_TRUE(left);
      // Ended by the call; an orphan's zombie may wait for a reaper a while.
      const int child = left->at("child").get<int>();
      const bool gone = talven::testing::waitUntilProcessGone(child, std::chrono::seconds(10));
      EXPECT_TRUE(gone) << "the child outlived the call";
      if (!gone) killStubbornChild(child, "talven-networksetup");
    }
  }
}

// The same on a kernel that refuses group signals through a pidfd, as every
// kernel before 6.9 does: the group is then signalled by its id, the tool
// kept unreaped until it has been. No arguments.
const talven::testing::ChildTestBody kChildLeftOnAnOlderKernel(
    "ProxyCommandRunner.childLeftOnAnOlderKernel", [](const std::vector<std::string>&, talven::testing::ChildReport&) {
      platform::heldNetworkSetupTools();
      StandInNetworkSetup networkSetup;
      constexpr unsigned kSignalProcessGroup = 1u << 2;  // PIDFD_SIGNAL_PROCESS_GROUP
      talven::testing::failSystemCalls({{SYS_pidfd_send_signal, EINVAL,
                                         talven::testing::SystemCallFailure::ArgumentEquals{3, kSignalProcessGroup}}});
      expectAChildLeftHoldingOutputToBeEnded(networkSetup);
    });

// A tool that has exited with its answer is not held back by a child it left
// holding standard output open, and that child does not outlive the call,
// whether it ends at SIGTERM or only at SIGKILL, on a kernel that signals a
// group through a pidfd and on one that does not. (Before, a good query
// failed at the limit, and the child lived on.)
TEST_F(ProxyCommandRunnerProcesses, AChildLeftHoldingStandardOutputNeitherHoldsTheAnswerNorOutlivesTheCall) {
  {
    SCOPED_TRACE("a kernel without group signals through a pidfd");
    const auto outcome = kChildLeftOnAnOlderKernel.run({});
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->leftRunning.empty()) << "the call left a process running";
  }
  SCOPED_TRACE("this kernel");
  if (const char* reason = groupSignalsUnavailableReason()) GTEST_SKIP() << reason;
  expectAChildLeftHoldingOutputToBeEnded(networkSetup);
}

// A tool that cannot be run is named in the log with the system's reason:
// without it a refused quit would say only that the services are unknown.
TEST_F(ProxyCommandRunnerProcesses, AMissingExecutableFailsAtOnceNamingItsPathAndTheReason) {
  LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(runProcess("/nonexistent/talven-networksetup", {"-setwebproxystate", "Wi-Fi", "off"}, 4s));
  EXPECT_EQ(runProcessOutput("/nonexistent/talven-networksetup", {"-getwebproxy", "Wi-Fi"}, 4s), std::nullopt);
  EXPECT_FALSE(executeProxyCommand("/nonexistent/talven-networksetup", {"-listallnetworkservices"}).succeeded);
  EXPECT_LT(secondsSince(start), 2.0);
  const std::string line =
      "[AppDelegate] The network settings tool could not be run: /nonexistent/talven-networksetup: "
      "No such file or directory";
  EXPECT_EQ(log.lines(), (std::vector<std::string>{line, line, line}));
}

TEST_F(ProxyCommandRunnerProcesses, NoDescriptorOutlivesACommandWhateverItsEnd) {
  networkSetup.addService("Wi-Fi", "ID-1");
  networkSetup.addFault({{"verb", "-getsocksfirewallproxy"}, {"action", "hang"}, {"seconds", 60}});
  // Warm up whatever the platform layer keeps for the process's whole life.
  executeProxyCommand(kNetworkSetup, {"-getwebproxy", "Wi-Fi"});
  const int before = talven::testing::openDescriptorCount();
  executeProxyCommand(kNetworkSetup, {"-getwebproxy", "Wi-Fi"});
  executeProxyCommand(kNetworkSetup, {"-setwebproxystate", "Wi-Fi", "on"});
  executeProxyCommand(kNetworkSetup, {"-getwebproxy", "No Such Service"});
  executeProxyCommand("/nonexistent/tool", {"-getwebproxy", "Wi-Fi"});
  const auto hung = executeProxyCommand(kNetworkSetup, {"-getsocksfirewallproxy", "Wi-Fi"});
  ASSERT_FALSE(hung.succeeded);
  int pid = 0;
  for (const auto& line : networkSetup.journal()) {
    if (line.contains("arguments") && line["arguments"][0] == "-getsocksfirewallproxy") pid = line["pid"];
  }
  ASSERT_TRUE(talven::testing::processIsGoneWithin(pid, 5.0));
  EXPECT_EQ(talven::testing::openDescriptorCount(), before);
}

TEST(ProxyCommandRunnerInjected, TheInjectedRunnerAnswersEveryCommandAndNoProcessStarts) {
  StandInNetworkSetup networkSetup;
  networkSetup.addService("Wi-Fi", "ID-1");
  std::vector<std::vector<std::string>> seen;
  const ProxyCommandRunner runner = [&](const std::string& path, const std::vector<std::string>& arguments) {
    EXPECT_EQ(path, kNetworkSetup);
    seen.push_back(arguments);
    return ProxyCommandResult{arguments[0] != "-setwebproxy", std::string("as injected")};
  };
  const auto query = executeProxyCommand(kNetworkSetup, {"-getwebproxy", "Wi-Fi"}, runner);
  const auto write = executeProxyCommand(kNetworkSetup, {"-setwebproxy", "Wi-Fi", "h", "1"}, runner);
  const auto state = executeProxyCommand(kNetworkSetup, {"-setwebproxystate", "Wi-Fi", "on"}, runner);
  // Returned unchanged, even the output of a writing command.
  EXPECT_TRUE(query.succeeded);
  EXPECT_EQ(query.output, "as injected");
  EXPECT_FALSE(write.succeeded);
  EXPECT_EQ(state.output, "as injected");
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_TRUE(networkSetup.commands().empty());
}

}  // namespace
}  // namespace talven::proxy
