// Child processes.
//
// Every child is watched by the platform layer from its spawn on: it is
// reaped as soon as it exits (so a probe with signal 0 reports it gone and no
// zombie is left), whether or not anyone still holds its Process object.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/duration.h"
#include "platform/environment.h"
#include "platform/error_or.h"
#include "platform/pipe.h"
#include "platform/process_handle.h"

namespace talven::platform {

// Raises this process's soft descriptor limit to its hard limit. Children
// launched from then on start with the soft limit it was given, as they
// would have without the raise: only this process has the raised one.
void raiseDescriptorLimitKeepingChildrensOwn();

// One child process, like a task object: configure, launch once, then watch.
class Process {
 public:
  Process();
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  void setExecutablePath(std::string path);
  void setArguments(std::vector<std::string> arguments);
  // Unset: the host's own working directory.
  void setCurrentDirectory(std::string directory);
  // Unset: the host's own environment.
  void setEnvironment(std::map<std::string, std::string> environment);
  // Unset: inherited from the host.
  void setStandardInputToNullDevice();
  void setStandardOutput(std::shared_ptr<Pipe> pipe);
  void setStandardError(std::shared_ptr<Pipe> pipe);

  // Before launch: once exited the child is left unreaped, its status kept,
  // until reap() or this object's end, so that the id of the group it leads
  // stays its own for sendSignalToGroup after its exit.
  void keepUnreapedAfterExit();

  // Spawns the child in a process group of its own, with no descriptor of the
  // host but 0, 1 and 2, and the descriptor limit the host was given. Returns
  // the failure, its description naming the executable and the system's
  // reason ("VeyraCore could not be started: No such file or directory"), or
  // nothing on success. A program, argument, working directory or environment
  // entry holding a NUL byte fails with EINVAL, and nothing runs.
  std::optional<DescribedError> launch();

  // False once the child has exited and been reaped.
  bool isRunning() const;
  std::int32_t processIdentifier() const;  // 0 before launch
  // The exit status, or the number of the signal that ended the child.
  // Meaningful only once the child is no longer running.
  std::int32_t terminationStatus() const;

  void terminate();  // SIGTERM, when still running
  // Sends `signal` through the child's pidfd, so a pid that was reaped and
  // reused is never hit. Fails with ESRCH once the child has been reaped, or
  // before launch.
  SystemResult sendSignal(int signal);
  // Sends `signal` to every member of the process group the child leads,
  // while the child is running or kept unreaped (keepUnreapedAfterExit):
  // through its pidfd, or on a kernel without that, by the group's id, which
  // no other group can have while the child is unreaped. ESRCH once the
  // child is reaped, before launch, or when the group has no member left.
  SystemResult sendSignalToGroup(int signal);
  // Reaps a child kept unreaped once it has exited; nothing otherwise.
  void reap();
  // A handle of its own on the child (a copy of its pidfd): signals through
  // it reach this child or nobody. Names nothing once the child is reaped,
  // or before launch; unavailable (never "gone") when no copy can be made.
  ProcessHandle handle() const;
  // Ends a child that may not go by itself: SIGTERM, up to `grace` for it to
  // exit, then SIGKILL and a wait for its end, for as long as it takes or up
  // to `killWait`. True once it is no longer running; false when SIGKILL was
  // refused or the child outlived `killWait` (the watcher still reaps it
  // whenever it ends).
  bool terminateThenKill(Duration grace, std::optional<Duration> killWait = std::nullopt);
  // Returns at once when the child was never launched.
  void waitUntilExit();
  // Waits until the child has exited or the deadline passes; true when exited.
  bool waitUntilExit(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace talven::platform
