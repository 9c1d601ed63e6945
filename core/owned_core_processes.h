// The tracked-core table: every core this host launched and still tracks, by
// standardised runtime directory, with the operations that report, contain
// and forget them. A launch (core/core_launcher.h) adds to it and a stop
// (core/core_terminator.h) takes from it. Not thread-safe: its owner touches
// it from one thread (the host's core-process operation queue).
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/core_output_capture.h"
#include "core/runtime_directory.h"
#include "platform/process.h"

namespace talven::core {

// The wait for the graceful exit sleeps on the child's own exit rather than
// polling; SIGKILL goes through the child's pidfd, so a child reaped in the
// meantime can never have its reused pid signalled. True when the task is
// (now) not running.
bool containLaunchedCoreProcess(platform::Process& process);

class OwnedCoreProcesses {
 public:
  using Table = std::map<std::string, NativeOwnedCoreProcess>;

  OwnedCoreProcesses() = default;
  OwnedCoreProcesses(const OwnedCoreProcesses&) = delete;
  OwnedCoreProcesses& operator=(const OwnedCoreProcesses&) = delete;

  // Each operation takes the runtime directory as one value: the table is
  // looked up under its key, and the files are those of its locations.

  // The output since the previous status of the core tracked with exactly
  // this record; none when no such core is tracked.
  std::optional<CoreProcessStatus> status(const RuntimeDirectory& directory, const std::string& expectedContents);
  bool removeRecord(const RuntimeDirectory& directory, const std::string& expectedContents);
  void forget(const RuntimeDirectory& directory, const std::string& expectedContents);
  std::optional<bool> containWithoutRecord(const RuntimeDirectory& directory,
                                           const std::optional<std::string>& expectedContents);
  std::optional<bool> containForExactStop(const RuntimeDirectory& directory, const std::string& expectedContents);

  // The directory of the one tracked core; none unless exactly one is tracked.
  std::optional<std::string> onlyTrackedDirectory() const;
  // The directories of every tracked core, in the table's order: a copy, so
  // the caller may stop (and so forget) each in turn.
  std::vector<std::string> trackedDirectories() const;

  // Takes a launched core in under `key`, which no tracked core holds.
  void track(const std::string& key, NativeOwnedCoreProcess core);
  // The core tracked under `key`, or null.
  const NativeOwnedCoreProcess* find(const std::string& key) const;

  std::size_t size() const { return cores_.size(); }
  bool empty() const { return cores_.empty(); }
  std::size_t count(const std::string& key) const { return cores_.count(key); }
  const NativeOwnedCoreProcess& at(const std::string& key) const { return cores_.at(key); }
  Table::const_iterator begin() const { return cores_.begin(); }
  Table::const_iterator end() const { return cores_.end(); }

 private:
  Table cores_;
};

}  // namespace talven::core
