// The one way the suites start a program of their own as a child: spawned
// with chosen streams and environment, and always killed and reaped at the
// end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace talven::testing {

struct ChildOptions {
  std::string executable;
  std::vector<std::string> arguments;  // after argv[0], which is `executable`
  bool searchPath = false;             // look `executable` up in PATH
  std::string workingDirectory;        // empty: the test's own
  // "NAME=value" entries; none: the test's own environment.
  std::optional<std::vector<std::string>> environment;
  // Descriptors to give the child as standard output and error; -1: /dev/null.
  int standardOutput = -1;
  int standardError = -1;
  // Further descriptors the child gets: {one of ours, its number in the child}.
  std::vector<std::pair<int, int>> inheritedDescriptors;
  // The child leads a process group of its own, which every signal and the
  // end's kill go to: for a program that starts processes of its own.
  bool ownProcessGroup = false;
};

// One spawned child; killed and reaped at the end unless already reaped, so
// no test leaks a process or a zombie.
class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);  // throws when the spawn fails
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // To the child, or to its whole group when it leads one; nothing once reaped.
  void signal(int signal);
  // Reaps the child once it has exited; its wait status, or none on timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  // Waits until the child has exited but leaves it unreaped (a zombie).
  bool waitUntilExitedUnreaped(std::chrono::milliseconds timeout);

 private:
  pid_t pid_ = -1;
  bool ownProcessGroup_ = false;
  bool reaped_ = false;
};

// Starts `directory`/`name` as the host starts its core: "-d DIR -f
// DIR/config.yaml" with DIR as working directory.
ChildOptions standInCoreOptions(const std::string& directory, const std::string& name = "VeyraCore");

// Waits until the process catches or ignores SIGTERM (the stand-in core does
// either before anything else), so a SIGTERM sent afterwards meets the
// configured behaviour and not the default one of a process still starting.
bool waitUntilSigtermHandled(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Whether the process ignores SIGTERM outright: such a SIGTERM is dropped as
// it is sent, so nothing needs to be waited for after sending it.
bool ignoresSigterm(pid_t pid);

}  // namespace talven::testing
