// Running the network settings tool: one process per command, a fixed
// argument vector, a time limit, and the two output shapes the restore reads.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/duration.h"

namespace talven::proxy {

struct ProxyCommandResult {
  bool succeeded = false;
  // Standard output of a reading command that succeeded, as UTF-8 text;
  // absent for writing commands and for every failure.
  std::optional<std::string> output;
};

// Stands in for real processes in tests. Its result is trusted as returned.
using ProxyCommandRunner =
    std::function<ProxyCommandResult(const std::string& path, const std::vector<std::string>& arguments)>;

// Every command of the proxy restoration is bounded by this time.
inline constexpr platform::Duration kProxyCommandTimeout = std::chrono::seconds(4);
// What is left of a command's process group once the command is done with
// (past its limit, or exited) is sent SIGTERM, and SIGKILL this long after
// unless the command has finished by then.
inline constexpr platform::Duration kProxyCommandKillGrace = std::chrono::seconds(1);
// How long the runner waits after SIGKILL for the command to finish; only a
// process stuck in the kernel takes longer, and the process layer reaps it
// when it ends.
inline constexpr platform::Duration kProxyCommandKilledWait = std::chrono::seconds(2);

// The clock of a real command and its waits, replaceable so that a test sees
// every deadline the runner keeps and decides, without waiting for it, what
// came by then.
struct ProxyCommandClock {
  using TimePoint = std::chrono::steady_clock::time_point;
  // Waits for what the runner waits for (the tool's exit, its output's end)
  // up to a deadline; true when it came.
  using Wait = std::function<bool(TimePoint deadline)>;

  std::function<TimePoint()> now = [] { return std::chrono::steady_clock::now(); };
  // Called for each of the runner's waits with its deadline and the real wait.
  std::function<bool(TimePoint deadline, const Wait& waitUntil)> wait =
      [](TimePoint deadline, const Wait& waitUntil) { return waitUntil(deadline); };
};

inline constexpr const char kListAllNetworkServicesVerb[] = "-listallnetworkservices";
inline constexpr const char kNetworkServiceListHeader[] =
    "An asterisk (*) denotes that a network service is disabled.";

// One proxy kind: its key in the saved state and its three verbs.
struct ProxyKind {
  const char* key;
  const char* getCommand;
  const char* setCommand;
  const char* stateCommand;
};

// Always processed in this order: web, secure web, SOCKS.
inline constexpr std::array<ProxyKind, 3> kProxyKinds = {{
    {"web", "-getwebproxy", "-setwebproxy", "-setwebproxystate"},
    {"secureWeb", "-getsecurewebproxy", "-setsecurewebproxy", "-setsecurewebproxystate"},
    {"socks", "-getsocksfirewallproxy", "-setsocksfirewallproxy", "-setsocksfirewallproxystate"},
}};

// A reading command's first argument begins with "-get" or is the listing verb.
bool isReadingProxyCommand(const std::vector<std::string>& arguments);

// The injected runner when there is one; otherwise a real process bounded by
// kProxyCommandTimeout, whose output is captured for reading commands.
ProxyCommandResult executeProxyCommand(const std::string& path, const std::vector<std::string>& arguments,
                                       const ProxyCommandRunner& proxyCommandRunner = nullptr,
                                       const ProxyCommandClock& clock = {});

// Runs the executable directly (no shell, no search path), inheriting the
// host's standard streams, environment and working directory. True when it
// exited with status 0 within `timeout`. The tool leads a process group of
// its own, and that group is ended once the tool is done with: at the limit
// (SIGTERM to the whole group, SIGKILL kProxyCommandKillGrace later, and a
// wait for the tool's end), and when the tool has exited, whatever it left
// running there. So neither a tool that ignores SIGTERM nor a child it left
// behind outlives the call. The tool is reaped only after its group's last
// signal, so that on a kernel without group signals through a pidfd the
// group's id, which is the tool's, is still its own when it is signalled. A launch failure is false and logs the path and
// the system's reason. The host's network settings tool runs from the file
// held at the host's start (platform::heldNetworkSetupTools), whatever is at
// its path now.
bool runProcess(const std::string& path, const std::vector<std::string>& arguments, platform::Duration timeout,
                const ProxyCommandClock& clock = {});

// As runProcess, with standard output captured and standard error discarded.
// Both are drained while the child runs, so a command that prints more than a
// pipe holds still finishes, and neither is read any more once the call has
// failed or returned. The output when the child exited with status 0 within
// `timeout` and it is valid UTF-8. A tool's answer is complete when the tool
// has exited: what it left running in its group is ended then, so a child
// that kept standard output open does not hold the answer back; only a
// holder outside the group, which outlives the grace and the killed wait,
// fails the command.
std::optional<std::string> runProcessOutput(const std::string& path, const std::vector<std::string>& arguments,
                                            platform::Duration timeout, const ProxyCommandClock& clock = {});

// The environment the host's network settings tool runs with: the host's
// own, where the KDE backend variable names the backend the host holds, and
// only that: one the host was itself given is never passed on, so the
// desktop tool never runs a program someone else named to the host.
std::map<std::string, std::string> networkSetupToolEnvironment(std::map<std::string, std::string> environment,
                                                               const std::optional<std::string>& heldKdeBackend);

// The value after "key:" on the first line that starts with exactly that
// prefix once trimmed, itself trimmed; empty when no line carries the key.
std::string proxyLineValue(std::string_view output, std::string_view key);

// The service names of a listing, in output order, disabled ones included
// (their "*" removed); none when the header is missing, a name is empty, or
// there is no line at all.
std::optional<std::vector<std::string>> networkServiceNames(std::string_view listing);

}  // namespace talven::proxy
