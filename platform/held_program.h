// A program file kept open from the host's start, so that removing or
// replacing the file at its path (a package removal or upgrade) cannot take
// away the program the host found then.
#pragma once

#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace talven::platform {

// Owns one descriptor that names the file (it opens nothing for reading or
// writing, and is closed at every exec, so no child ever inherits it). Move-only.
class HeldProgram {
 public:
  HeldProgram() = default;

  // Holds the regular file found at `path` now; otherwise holds nothing and
  // keeps the reason (ENOENT for a missing file, EACCES for a directory, ...).
  static HeldProgram hold(const std::string& path);

  // The path it was found at: what logs name, whatever the held file's name
  // is by now.
  const std::string& path() const { return path_; }
  bool isHeld() const { return descriptor_.valid(); }
  // Why nothing is held; 0 when something is.
  int holdError() const { return holdError_; }

  // What this process executes to run the held file: the kernel resolves the
  // name at the exec, before the descriptor closes with the exec, so it
  // works for a removed file too. The path itself when nothing is held, so a
  // run then fails (or succeeds) as a run by the path would.
  std::string programForThisProcess() const;
  // What a child of this process executes to run the held file while this
  // process lives ("/proc/<pid>/fd/<n>"); none when nothing is held.
  std::optional<std::string> programForChildren() const;

 private:
  std::string path_;
  UniqueFd descriptor_;
  int holdError_ = 0;
};

}  // namespace talven::platform
