// A deep walk of a directory tree that reports entries by name and kind,
// without a status call per entry where the file system gives the kind.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace talven::platform {

enum class DirectoryEntryKind { directory, regularFile, symbolicLink, other };

struct DirectoryWalkEntry {
  // The containing directory: the root as given, then root-relative joins.
  std::string_view directoryPath;
  std::string_view name;
  // What the entry itself is; a link is never taken for its target.
  DirectoryEntryKind kind;
};

enum class DirectoryWalkStep {
  proceed,          // and descend into it when it is a directory
  skipDescendants,  // do not enter this directory
  stop,             // end the walk now
};

struct DirectoryWalkOptions {
  // Entries whose names begin with "." are neither reported nor entered.
  bool skipsHiddenEntries = true;
};

// Visits every entry below `root` depth first, each directory's entries in
// the order the file system lists them, a directory before what it holds.
// Symbolic links are reported, never followed (the root itself may be one).
// A subdirectory that cannot be opened or read is passed over. False when
// the root cannot be opened as a directory; true otherwise, also after stop.
bool walkDirectoryTree(const std::string& root, const DirectoryWalkOptions& options,
                       const std::function<DirectoryWalkStep(const DirectoryWalkEntry&)>& visit);

}  // namespace talven::platform
