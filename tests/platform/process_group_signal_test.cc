// Signalling the process group a child leads, on a kernel that signals
// groups through a pidfd and, with that refused as before Linux 6.9, by the
// group's id while the child is kept unreaped.
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/process.h"
#include "platform/unique_fd.h"
#include "tests/support/process_test_support.h"
#include "tests/support/syscall_failure.h"
#include "tests/support/test_support.h"

namespace talven::platform {
namespace {

using talven::testing::ChildReport;

constexpr unsigned kSignalProcessGroup = 1u << 2;  // PIDFD_SIGNAL_PROCESS_GROUP

// Null when this kernel can signal a process group through a pidfd.
const char* groupSignalsThroughPidfdUnavailable() {
  const UniqueFd self(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)));
  if (!self) return "pidfds are unavailable";
  if (::syscall(SYS_pidfd_send_signal, self.get(), 0, nullptr, kSignalProcessGroup) != 0 && errno == EINVAL) {
    return "this kernel cannot signal a process group through a pidfd (before 6.9)";
  }
  return nullptr;
}

// Alive and not a zombie: /proc's state letter is neither Z nor X.
bool isAlive(pid_t pid) {
  const std::string stat = talven::testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z' && stat[end + 2] != 'X';
}

// A child kept unreaped that left a member of its group behind and exited;
// `reaped` then reaps it: "no" (kept), "by the process" (reap()), or "by
// someone else" (waitid behind the process's back). Reports the result of
// SIGKILL to the group and whether the member lived through it.
void signalAGroupWhoseLeaderExited(const std::string& reaped, const std::string& directory, ChildReport& report) {
  talven::testing::startProcessLayer();
  Process process;
  process.setExecutablePath(talven::testing::builtProgram("talven-process-test-child"));
  const std::string memberFile = directory + "/member-" + std::to_string(report.entries().size());
  process.setArguments({"orphan", memberFile});
  process.keepUnreapedAfterExit();
  ASSERT_FALSE(process.launch());
  const pid_t leader = process.processIdentifier();
  ASSERT_TRUE(process.waitUntilExit(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  EXPECT_EQ(process.terminationStatus(), 0);
  const pid_t member = std::stoi(talven::testing::readFile(memberFile));
  const UniqueFd memberHandle(static_cast<int>(::syscall(SYS_pidfd_open, member, 0)));
  ASSERT_TRUE(memberHandle);
  if (reaped == "no") {
    EXPECT_EQ(::kill(leader, 0), 0) << "kept unreaped: the id is still the leader's";
  } else if (reaped == "by the process") {
    process.reap();
  } else {
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(leader), &info, WEXITED), 0);
  }
  if (reaped != "no") EXPECT_NE(::kill(leader, 0), 0) << "reaped";
  const SystemResult sent = process.sendSignalToGroup(SIGKILL);
  report.add("sent", sent ? "yes" : ::strerrordesc_np(sent.error()));
  // Refused, it did nothing to wait for: the member is looked at once.
  const bool ended = sent ? talven::testing::waitUntil([&] { return !isAlive(member); }, std::chrono::seconds(20)) : !isAlive(member);
  report.add("member", ended ? "ended" : "alive");
  if (!ended) ::syscall(SYS_pidfd_send_signal, memberHandle.get(), SIGKILL, nullptr, 0);
  process.reap();
}

// Arguments: "older" to refuse group signals through a pidfd as a kernel
// before 6.9 does, or "newer"; the scratch directory.
const talven::testing::ChildTestBody kGroupSignal(
    "ProcessGroupSignal.signalOnAKernel", [](const std::vector<std::string>& arguments, ChildReport& report) {
      if (arguments.at(0) == "older") {
        talven::testing::failSystemCalls({{SYS_pidfd_send_signal, EINVAL,
                                           talven::testing::SystemCallFailure::ArgumentEquals{3, kSignalProcessGroup}}});
      }
      for (const char* reaped : {"no", "by the process", "by someone else"}) {
        signalAGroupWhoseLeaderExited(reaped, arguments.at(1), report);
      }
    });

// While the leader is kept unreaped its group is reached on either kernel;
// once the process has reaped it, never. Reaped behind the process's back,
// the group is still reached through the pidfd (which names the group
// itself), but never by an id that may be a stranger's by then.
TEST(ProcessGroupSignal, AGroupIsReachedWhileItsLeaderIsUnreapedAndNeverByAnIdThatMayBeAStrangers) {
  const struct {
    const char* kernel;
    std::vector<std::string> expected;  // sent, member: for each way of reaping above
  } kernels[] = {
      {"older", {"yes", "ended", "No such process", "alive", "No such process", "alive"}},
      {"newer", {"yes", "ended", "No such process", "alive", "yes", "ended"}},
  };
  for (const auto& kernel : kernels) {
    SCOPED_TRACE(kernel.kernel);
    if (std::string(kernel.kernel) == "newer") {
      if (const char* reason = groupSignalsThroughPidfdUnavailable()) GTEST_SKIP() << reason;
    }
    talven::testing::TemporaryDirectory scratch;
    const auto outcome = kGroupSignal.run({kernel.kernel, scratch.path()});
    ASSERT_TRUE(outcome);
    std::vector<std::string> seen;
    for (const auto& [key, value] : outcome->report.entries()) seen.push_back(value);
    EXPECT_EQ(seen, kernel.expected);
    EXPECT_TRUE(outcome->leftRunning.empty());
  }
}

}  // namespace
}  // namespace talven::platform
