// Child processes and the pipes that carry their output.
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

#include "platform/process_probe.h"

namespace talven::platform {

// A failed launch: the errno and a description naming the executable and the
// system's reason ("VeyraCore could not be started: No such file or directory").
struct LaunchError {
  int errorNumber = 0;
  std::string description;
};

// A pipe whose reading end is drained by a thread of the platform layer. The
// writing end is handed to a child; the host closes its copy after launch.
//
// The readability handler is called on the draining thread with each chunk
// that arrives, and once with an empty chunk at end of stream. It is never
// called after `clearReadabilityHandler()` or `closeReadingEnd()` has
// returned (both may be called from the handler itself), and the reading
// descriptor is closed exactly once, only when nothing can read it any more.
// A handler must not wait for another child or pipe event: the draining
// thread is shared by every child and pipe of the process. A pipe released
// while its handler is set and its stream still runs goes on being drained,
// its bytes dropped and its handler never called again, until the stream
// ends: a child that outlives its reader is never stopped by its output.
class Pipe {
 public:
  using ReadabilityHandler = std::function<void(const std::uint8_t* bytes, std::size_t count)>;

  static std::shared_ptr<Pipe> create();  // null when pipe2 fails
  ~Pipe();

  void setReadabilityHandler(ReadabilityHandler handler);
  void clearReadabilityHandler();
  void closeWritingEnd();
  // Stops draining and closes the reading end; unread bytes are discarded.
  void closeReadingEnd();

  // The writing end a spawn hands to its child; -1 once closed. The pipe keeps
  // owning it: the caller never closes it.
  int writingDescriptor() const;

 private:
  Pipe() = default;
  struct State;
  std::shared_ptr<State> state_;
  friend class Process;
};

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
  // Called once on a platform thread when the child has exited and been
  // reaped. By then whatever the child itself wrote to a pipe of this Process
  // has been handed to that pipe's readability handler.
  void setTerminationHandler(std::function<void()> handler);

  // Spawns the child in a process group of its own, with no descriptor of the
  // host but 0, 1 and 2. Returns the failure, or nothing on success. A
  // program, argument, working directory or environment entry holding a NUL
  // byte fails with EINVAL, and nothing runs.
  std::optional<LaunchError> launch();

  // False once the child has exited and been reaped.
  bool isRunning() const;
  std::int32_t processIdentifier() const;  // 0 before launch
  // The exit status, or the number of the signal that ended the child.
  // Meaningful only once the child is no longer running.
  std::int32_t terminationStatus() const;

  void terminate();  // SIGTERM, when still running
  // Sends `signal` through the child's pidfd, so a pid that was reaped and
  // reused is never hit. 0 on success; -1 with errno set (ESRCH once the
  // child has been reaped, or before launch).
  int sendSignal(int signal);
  // A handle of its own on the child (a copy of its pidfd): signals through
  // it reach this child or nobody. Names nothing once the child is reaped,
  // or before launch.
  ProcessHandle handle() const;
  // Returns at once when the child was never launched.
  void waitUntilExit();
  // Waits until the child has exited or the deadline passes; true when exited.
  bool waitUntilExit(std::chrono::steady_clock::time_point deadline);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process's own environment as a map.
std::map<std::string, std::string> currentEnvironment();

}  // namespace talven::platform
