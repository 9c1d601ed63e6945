// A throw-away sandbox for real host processes: its own HOME, XDG_DATA_HOME,
// XDG_RUNTIME_DIR and TMPDIR, a talven-host started in it, and talvenctl
// calls against it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/flutter/channel_client.h"
#include "platform/flutter/standard_codec.h"
#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace talven::testing {

struct CommandResult {
  int exitStatus = -1;  // the exit status, or 128 + signal
  std::string standardOutput;
  std::string standardError;
};

// Runs a program to completion with the given environment (null: inherit),
// standard input from /dev/null.
CommandResult runCommand(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>* environment = nullptr,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// A command-line tool's run that must succeed quietly: its standard output,
// once exit status 0 and an empty standard error are expected of it.
std::string expectQuietSuccess(const CommandResult& result, const std::string& what);

// How startHost sets up the host's standard streams and limits.
struct HostStartOptions {
  enum class Streams {
    logFile,     // standard output and error to hostLog()
    brokenPipe,  // standard error a pipe whose reader has gone; output to hostLog()
    closed,      // descriptors 0, 1 and 2 closed
  };
  Streams streams = Streams::logFile;
  // When set, the soft RLIMIT_NOFILE the host starts with.
  std::optional<unsigned long> descriptorSoftLimit{};
  // When set, the hard RLIMIT_NOFILE the host starts with (and the soft one,
  // unless that is set too).
  std::optional<unsigned long> descriptorHardLimit{};
  // When set (root only), the host runs in a mount namespace of its own in
  // which this file stands at /etc/machine-id: the host of another machine.
  std::optional<std::string> machineIdentifierFile{};
  // Root only: directories the host sees read-only, through its own mount
  // namespace, as a read-only mount would show them.
  std::vector<std::string> readOnlyDirectories{};
};

// `talvenctl begin --hold` running against a host: a transaction whose
// connection stays open until the client's standard input ends or the
// client dies.
class HeldTransaction {
 public:
  HeldTransaction(const std::vector<std::string>& command, const std::map<std::string, std::string>& environment);
  ~HeldTransaction();  // ends the client like release()
  HeldTransaction(const HeldTransaction&) = delete;
  HeldTransaction& operator=(const HeldTransaction&) = delete;

  // The line talvenctl printed (the token's JSON, or the error's), without
  // its line feed; empty when it printed none.
  const std::string& printed() const { return printed_; }
  // The token, when the transaction was granted.
  std::optional<std::string> token() const;
  // Ends the client's standard input; its exit status once it has exited.
  std::optional<int> release(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The client dies without a word.
  void kill();
  bool hasExited();

 private:
  std::unique_ptr<ChildProcess> child_;
  int input_ = -1;  // the client's standard input, our end
  std::string printed_;
  std::optional<int> status_;
};

class HostSandbox {
 public:
  HostSandbox();
  ~HostSandbox();  // kills whatever host it started and reaps it

  const std::string& root() const { return root_.path(); }
  std::string home() const { return root_.path() + "/home"; }
  std::string dataHome() const { return root_.path() + "/data"; }
  std::string runtimeDirectory() const { return root_.path() + "/runtime"; }
  // $XDG_STATE_HOME, and in it the host's own state directory, where it
  // keeps its instance lock and activation socket.
  std::string stateHome() const { return root_.path() + "/state"; }
  std::string stateDirectory() const { return stateHome() + "/talven"; }
  // The lease's own lock there, named after this machine, and the socket
  // that later starts ask the primary to come forward through.
  std::string lockPath() const;
  std::string activationSocketPath() const;
  // Where the host keeps its channel socket: the sandbox's runtime
  // directory unless a test makes the host look elsewhere.
  std::string temporaryDirectory() const { return temporaryDirectory_.empty() ? runtimeDirectory() : temporaryDirectory_; }
  void setTemporaryDirectory(const std::string& path) { temporaryDirectory_ = path; }
  std::string socketPath() const { return temporaryDirectory() + "/.talven-core-process.sock"; }
  std::string networkSetupState() const { return root_.path() + "/networksetup.json"; }

  // The environment that the host and its clients see.
  std::map<std::string, std::string> environment() const { return environment_; }
  void setEnvironment(const std::string& name, const std::string& value) { environment_[name] = value; }
  void unsetEnvironment(const std::string& name) { environment_.erase(name); }

  // Starts talven-host (or the host built as `program` beside it, or the
  // one at `program` when that is an absolute path: an installed host); its
  // standard error goes to hostLog(). Waits until the socket answers, or
  // returns false.
  bool startHost(const HostStartOptions& options = {});
  void setHostProgram(const std::string& program) { hostProgram_ = program; }
  pid_t hostPid() const { return hostPid_; }
  std::string hostLog() const;
  // Sends a signal and waits up to `timeout` for the host to exit;
  // its exit status, or none while it still runs.
  std::optional<int> signalHostAndWait(int signal, std::chrono::milliseconds timeout);
  std::optional<int> waitForHostExit(std::chrono::milliseconds timeout);
  bool hostIsRunning();
  // Asks the host to quit with `signal` and waits for the alert line that
  // refuses it; true when that line came and the host still runs after it.
  bool quitIsRefusedWith(int signal, const std::string& alertLine);

  // One call on "talven/core_process" over a connection kept between calls;
  // none when the host could not be reached or the reply does not decode.
  // An empty reply ("not implemented") is an absent envelope inside.
  std::optional<std::optional<platform::flutter::MethodReply>> call(
      const std::string& method, const platform::flutter::EncodableValue& arguments = {});

  // talvenctl with the sandbox's environment.
  CommandResult talvenctl(const std::vector<std::string>& arguments) const;
  // `talvenctl begin --hold`, once it has printed its line.
  std::unique_ptr<HeldTransaction> beginHeldTransaction() const;
  // A runtime directory under the sandbox with the stand-in core installed
  // as "VeyraCore", its "config.yaml" and a "tmp" directory.
  std::string makeRuntimeDirectory(const std::string& name, const std::string& configuration) const;
  // Such a directory, with a core launched in it through talvenctl: its pid,
  // or -1 (with the test failed) when the launch did not succeed.
  pid_t launchCore(const std::string& name, const std::string& configuration = "") const;

 private:
  TemporaryDirectory root_;
  std::string temporaryDirectory_;
  std::map<std::string, std::string> environment_;
  std::string hostProgram_ = "talven-host";
  pid_t hostPid_ = -1;
  std::optional<int> hostStatus_;
  platform::flutter::ChannelClient client_;
};

}  // namespace talven::testing
