#include "proxy/proxy_command_runner.h"

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/environment.h"
#include "platform/log.h"
#include "platform/network_setup_tool.h"
#include "platform/process.h"
#include "platform/utf8_validation.h"
#include "proxy/proxy_text.h"

namespace talven::proxy {

namespace {

using TimePoint = ProxyCommandClock::TimePoint;

// Sends `signal` to the tool's whole group, which the tool, kept unreaped
// until its group is ended, still leads; where the group cannot be
// signalled, to the tool itself. False when nobody was there.
bool signalCommand(platform::Process& process, int signal) {
  const auto sent = process.sendSignalToGroup(signal);
  if (sent) return true;
  if (sent.error() == ESRCH) return false;
  return static_cast<bool>(process.sendSignal(signal));
}

// Ends what is left of a command's process group from `from` on: SIGTERM to
// every member, up to kProxyCommandKillGrace for `finished`, then SIGKILL to
// every member still there, and up to kProxyCommandKilledWait more for
// `finished`. True when `finished` came. SIGKILL follows even when the tool
// finished at SIGTERM, so that a member ignoring SIGTERM goes too. Only
// then is the tool reaped: until that, the group's id cannot be anyone
// else's.
bool endCommandGroup(platform::Process& process, TimePoint from, const ProxyCommandClock& clock,
                     const ProxyCommandClock::Wait& finished) {
  const bool anyoneLeft = signalCommand(process, SIGTERM);
  bool done = clock.wait(platform::deadlineAfter(kProxyCommandKillGrace, from), finished);
  if (anyoneLeft) signalCommand(process, SIGKILL);
  if (!done) {
    done = clock.wait(platform::deadlineAfter(kProxyCommandKillGrace + kProxyCommandKilledWait, from), finished);
  }
  process.reap();
  return done;
}

// A query's answer is a few lines; a command that prints more than this is
// misbehaving, and its output is not kept (the command fails).
constexpr std::size_t kMaximumCommandOutputBytes = 8 << 20;

// What the draining thread has read from the child's standard output so far.
// Shared with the readability handler, which may outlive the caller's frame.
struct CollectedOutput {
  std::mutex mutex;
  std::condition_variable changed;
  std::string bytes;
  bool ended = false;
  bool overflowed = false;

  void append(const std::uint8_t* data, std::size_t count) {
    {
      std::lock_guard lock(mutex);
      if (count == 0) {
        ended = true;
      } else if (!overflowed && bytes.size() + count <= kMaximumCommandOutputBytes) {
        bytes.append(reinterpret_cast<const char*>(data), count);
      } else {
        overflowed = true;
        bytes.clear();
        bytes.shrink_to_fit();
      }
    }
    if (count == 0) changed.notify_all();
  }

  bool waitForEnd(TimePoint deadline) {
    std::unique_lock lock(mutex);
    return changed.wait_until(lock, deadline, [this] { return ended; });
  }
};

// The network settings tool runs from the file the host held at its start,
// not from its path, which a package removal or upgrade may have emptied or
// refilled since. Any other program runs by its path, as it stands.
void setProgram(platform::Process& process, const std::string& path) {
  const auto& held = platform::heldNetworkSetupTools();
  if (path.empty() || path != held.tool.path()) {
    process.setExecutablePath(path);
    return;
  }
  process.setExecutablePath(held.tool.programForThisProcess());
  process.setEnvironment(
      networkSetupToolEnvironment(platform::currentEnvironment(), held.kdeBackend.programForChildren()));
}

// Says which program could not be run and why: the path as the host found
// it, not the name it was run by, with the system's reason.
bool launch(platform::Process& process, const std::string& path) {
  const auto failure = process.launch();
  if (!failure) return true;
  platform::log("[AppDelegate] The network settings tool could not be run: " + path + ": " +
                platform::errorDescription(failure->errorNumber));
  return false;
}

}  // namespace

std::map<std::string, std::string> networkSetupToolEnvironment(std::map<std::string, std::string> environment,
                                                               const std::optional<std::string>& heldKdeBackend) {
  environment.erase(platform::kKdeNetworkSetupBackendVariable);
  if (heldKdeBackend) environment[platform::kKdeNetworkSetupBackendVariable] = *heldKdeBackend;
  return environment;
}

bool isReadingProxyCommand(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return false;
  const std::string& verb = arguments.front();
  return verb.starts_with("-get") || verb == kListAllNetworkServicesVerb;
}

ProxyCommandResult executeProxyCommand(const std::string& path, const std::vector<std::string>& arguments,
                                       const ProxyCommandRunner& proxyCommandRunner, const ProxyCommandClock& clock) {
  if (proxyCommandRunner) return proxyCommandRunner(path, arguments);
  if (isReadingProxyCommand(arguments)) {
    auto output = runProcessOutput(path, arguments, kProxyCommandTimeout, clock);
    const bool succeeded = output.has_value();
    return ProxyCommandResult{succeeded, std::move(output)};
  }
  return ProxyCommandResult{runProcess(path, arguments, kProxyCommandTimeout, clock), std::nullopt};
}

bool runProcess(const std::string& path, const std::vector<std::string>& arguments, platform::Duration timeout,
                const ProxyCommandClock& clock) {
  platform::Process process;
  setProgram(process, path);
  process.setArguments(arguments);
  process.keepUnreapedAfterExit();
  if (!launch(process, path)) return false;
  const ProxyCommandClock::Wait exited = [&](TimePoint deadline) { return process.waitUntilExit(deadline); };

  const TimePoint limit = platform::deadlineAfter(timeout, clock.now());
  if (!clock.wait(limit, exited)) {
    endCommandGroup(process, limit, clock, exited);
    return false;
  }
  endCommandGroup(process, clock.now(), clock, exited);
  return process.terminationStatus() == 0;
}

std::optional<std::string> runProcessOutput(const std::string& path, const std::vector<std::string>& arguments,
                                            platform::Duration timeout, const ProxyCommandClock& clock) {
  const auto createdOutput = platform::Pipe::create();
  const auto createdError = platform::Pipe::create();
  if (!createdOutput || !createdError) return std::nullopt;
  const auto& outputPipe = *createdOutput;
  const auto& errorPipe = *createdError;

  // Both streams are read as the child writes: a child blocked on a full pipe
  // would otherwise never exit and be failed by the time limit.
  const auto collected = std::make_shared<CollectedOutput>();
  outputPipe->setReadabilityHandler(
      [collected](const std::uint8_t* bytes, std::size_t count) { collected->append(bytes, count); });
  errorPipe->setReadabilityHandler([](const std::uint8_t*, std::size_t) {});

  platform::Process process;
  setProgram(process, path);
  process.setArguments(arguments);
  process.setStandardOutput(outputPipe);
  process.setStandardError(errorPipe);
  process.keepUnreapedAfterExit();
  const bool launched = launch(process, path);
  outputPipe->closeWritingEnd();
  errorPipe->closeWritingEnd();
  if (!launched) return std::nullopt;
  const ProxyCommandClock::Wait exited = [&](TimePoint deadline) { return process.waitUntilExit(deadline); };

  const TimePoint limit = platform::deadlineAfter(timeout, clock.now());
  if (!clock.wait(limit, exited)) {
    // Its output counts for nothing now, and is not read while it is ended.
    outputPipe->closeReadingEnd();
    errorPipe->closeReadingEnd();
    endCommandGroup(process, limit, clock, exited);
    return std::nullopt;
  }
  // Everything the tool wrote is in the pipe once it has exited. A child it
  // left in its group may still hold the pipe open: ending the group brings
  // the end of file now instead of whenever that child goes.
  const bool complete = endCommandGroup(process, clock.now(), clock,
                                        [&](TimePoint deadline) { return collected->waitForEnd(deadline); });
  outputPipe->clearReadabilityHandler();
  errorPipe->clearReadabilityHandler();
  if (!complete || process.terminationStatus() != 0) return std::nullopt;

  std::string bytes;
  {
    std::lock_guard lock(collected->mutex);
    if (collected->overflowed) return std::nullopt;
    bytes = std::move(collected->bytes);
  }
  if (!platform::isValidUtf8(bytes)) return std::nullopt;
  return bytes;
}

std::string proxyLineValue(std::string_view output, std::string_view key) {
  const std::string prefix = std::string(key) + ":";
  std::size_t start = 0;
  while (start <= output.size()) {
    const std::size_t end = output.find('\n', start);
    const std::string_view line =
        output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty()) {
      const std::string trimmed = trimmingWhitespaceAndNewlines(line);
      if (trimmed.starts_with(prefix)) {
        return trimmingWhitespaceAndNewlines(std::string_view(trimmed).substr(prefix.size()));
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return {};
}

std::optional<std::vector<std::string>> networkServiceNames(std::string_view listing) {
  std::vector<std::string> names;
  bool sawHeader = false;
  std::size_t start = 0;
  while (start <= listing.size()) {
    const std::size_t end = listing.find('\n', start);
    const std::string line = trimmingWhitespaceAndNewlines(
        listing.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (!line.empty()) {
      if (!sawHeader) {
        if (line != kNetworkServiceListHeader) return std::nullopt;
        sawHeader = true;
      } else {
        std::string name = line;
        if (name.front() == '*') name = trimmingWhitespaceAndNewlines(std::string_view(name).substr(1));
        if (name.empty()) return std::nullopt;
        names.push_back(std::move(name));
      }
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!sawHeader) return std::nullopt;
  return names;
}

}  // namespace talven::proxy
