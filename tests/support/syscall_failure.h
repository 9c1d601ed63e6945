// Test code run in a fresh copy of the test program whose kernel refuses
// chosen system calls: the failure branches that no normal run reaches.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace talven::testing {

// One refusal: the system call `number` (a SYS_ constant) fails with `error`,
// or, with `error` 0, returns 0 having done nothing (a write that makes no
// progress). With `when`, only the calls whose argument `index` (0 first)
// equals `value`, as fsync on one descriptor.
struct SystemCallFailure {
  struct ArgumentEquals {
    unsigned index = 0;
    std::uint64_t value = 0;
  };
  long number = -1;
  int error = 0;
  std::optional<ArgumentEquals> when;
};

// Makes the kernel refuse `failures` to this process, to every thread it
// has and to everything it starts, for the rest of its life; the child's
// report to the test program is exempt. Only inside a ChildTestBody: anywhere
// else it would poison the whole test program, so it fails the test instead.
void failSystemCalls(const std::vector<SystemCallFailure>& failures);

// This process's descriptors open on `path` (compared by its real path):
// found while the code under test holds them, they name its own
// descriptors for a refusal, with no guess at the numbers it was given.
std::vector<int> descriptorsOpenOn(const std::string& path);

// What child code hands back: texts under keys, in the order added.
class ChildReport {
 public:
  void add(const std::string& key, const std::string& value) { entries_.emplace_back(key, value); }
  std::vector<std::string> values(const std::string& key) const;
  // The last value under `key`; empty when there is none.
  std::string value(const std::string& key) const;
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

// A process of the child's session that was still running when the child
// code had finished, and that the test program, free of the refusals, killed.
struct EndedProcess {
  int pid = 0;
  std::string executable;
  bool operator==(const EndedProcess&) const = default;
};
std::ostream& operator<<(std::ostream& stream, const EndedProcess& process);

struct ChildOutcome {
  ChildReport report;
  // A child that may not signal cannot end what it started; those processes
  // are ended here, never leaked, and listed so a test can expect them.
  std::vector<EndedProcess> leftRunning;
};

// Test code registered at namespace scope under a unique name, so that a
// fresh copy of the test program can find and run it. A fresh program, not a
// fork: the code may start threads (a fork of the multithreaded test program
// may not, under ThreadSanitizer), and a forked copy would share the process
// layer's epoll instance with this program while its watcher thread stayed
// behind. The copy runs the global test environments registered before this
// file's, and then the body, before any test.
class ChildTestBody {
 public:
  using Body = std::function<void(const std::vector<std::string>& arguments, ChildReport& report)>;

  ChildTestBody(std::string name, Body body);
  ChildTestBody(const ChildTestBody&) = delete;
  ChildTestBody& operator=(const ChildTestBody&) = delete;

  // Runs the body with `arguments` in a child of its own session, and ends
  // whatever it left running there before the child exits. The child's test
  // failures become failures of the running test, at their own lines. None,
  // once the running test has failed saying why, when the child crashed,
  // hung, exited early or sent no report; none, with the test skipped, where
  // the refusals cannot be built.
  std::optional<ChildOutcome> run(const std::vector<std::string>& arguments) const;

 private:
  std::string name_;
};

}  // namespace talven::testing
