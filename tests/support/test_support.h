// Fixtures shared by the test suites: real temporary directories, captured
// log lines, descriptor counts and paths of the built tools.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace talven::testing {

// A fresh directory under `base`, removed with everything in it at the end.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::string& base = "/tmp");
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Captures every log line while it lives.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> lines() const;
  bool contains(const std::string& line) const;
  void clear();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Polls `condition` until it holds or `limit` has passed; true when it
// held. The limit only keeps a broken build from hanging; no test depends on
// it, so it is generous for a busy machine.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether a process still runs: a zombie that nobody has reaped yet counts as
// gone, as it does for the host.
bool processIsAlive(int pid);
// Waits up to `limit` for the process to end, reaping it when it is ours.
bool waitUntilProcessGone(int pid, std::chrono::milliseconds limit);

// For a forked child about to exec a long-lived program (a host): it is
// killed when the thread that forked it ends, as when the test program is
// killed, so no host outlives its suite. A change of user clears the setting,
// so call it after one. Ends the child at once when `parent` is gone already.
void endWithParent(int parent);

// Children of `parent` (0: this process) that have ended and are not yet
// reaped.
int zombieChildCount(int parent = 0);

// The id of every process in /proc now, this one's included; empty when
// /proc cannot be read.
std::vector<int> processIds();

// Sets (a value) or unsets (none) environment variables of this process
// while it lives, and puts back what each held before.
class EnvironmentScope {
 public:
  explicit EnvironmentScope(const std::map<std::string, std::optional<std::string>>& changes);
  ~EnvironmentScope();
  EnvironmentScope(const EnvironmentScope&) = delete;
  EnvironmentScope& operator=(const EnvironmentScope&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> previous_;
};

// A plain blocking stream connection to the Unix socket at `path`, whose
// sends and receives give up after `timeout`; invalid when it cannot
// connect. For clients that misbehave on purpose.
platform::UniqueFd connectBlockingUnixSocket(const std::string& path, std::chrono::milliseconds timeout);

// Entries of /proc/self/fd, to catch leaked descriptors.
int openDescriptorCount();

// Takes every free descriptor number but `left`, under a soft limit lowered
// to a little above the highest number in use, so that the descriptor asked
// for after those fails with EMFILE. Gives them and the limit back when it goes.
class DescriptorsTaken {
 public:
  explicit DescriptorsTaken(std::size_t left = 0);
  ~DescriptorsTaken();
  DescriptorsTaken(const DescriptorsTaken&) = delete;
  DescriptorsTaken& operator=(const DescriptorsTaken&) = delete;

  // False when the limit could not be lowered or `left` could not be kept free.
  bool ready() const { return ready_; }
  // Why no test can run out of descriptors in this build; null when it can.
  static const char* unavailableReason();

 private:
  std::optional<rlimit> originalLimit_;
  std::vector<platform::UniqueFd> held_;
  bool ready_ = false;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& contents, unsigned mode = 0600);

// A program built beside the host ("talven-host", "talvenctl", "VeyraCore"...).
std::string builtProgram(const std::string& name);

// Makes `directory` (created when missing) a runtime directory as the host
// expects one: `program` copied as `directory`/`name` (mode 0755, replacing
// what was there), `configuration` as its config.yaml, and "tmp". Returns the
// executable's path. A stand-in core started from it ends once this test
// program has ended, so a killed suite leaves none behind.
std::string installStandInCore(const std::string& directory, const std::string& configuration = "",
                               const std::string& name = "VeyraCore",
                               const std::string& program = builtProgram("VeyraCore"));

}  // namespace talven::testing
