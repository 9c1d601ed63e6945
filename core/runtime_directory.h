// A core's runtime directory and the entries inside it, named once for every
// component that launches, tracks or stops the core there.
#pragma once

#include <string>
#include <utility>

#include "platform/file_system.h"
#include "platform/path.h"

namespace talven::core {

inline constexpr const char kCoreExecutableName[] = "VeyraCore";
inline constexpr const char kCoreConfigurationName[] = "config.yaml";
inline constexpr const char kCorePidRecordName[] = "VeyraCore.pid";
inline constexpr const char kCoreTemporaryDirectoryName[] = "tmp";

// Where a PID record is: the directory it lies in and its name there, kept
// apart so that the store opens the directory and works on the name inside
// it, and no joined path is ever split back.
struct PidRecordLocation {
  // Without a trailing separator, which would let an open that refuses a
  // final link follow one.
  std::string directory;
  std::string name;

  std::string path() const { return platform::appendPathComponent(directory, name); }
};

struct RuntimeDirectory {
  // The tracked-core table's key: the standardised path ("." and ".."
  // removed lexically, no trailing separator).
  std::string key;
  // The entries, each formed by appending its name to the location the value
  // was made from, without further normalisation.
  std::string executable;
  std::string configuration;
  PidRecordLocation pidRecord;
  std::string temporary;

  // The directory at its standardised path: what the channel hands on, and
  // where a launch puts everything.
  static RuntimeDirectory standardized(const std::string& directory) {
    const std::string key = platform::standardizedAbsolutePath(directory);
    return RuntimeDirectory(key, key);
  }
  // The directory at `location` as given: a ".." after a link then leads
  // where the system resolves it, while the table is still looked up under
  // the standardised path.
  static RuntimeDirectory at(const std::string& location) {
    return RuntimeDirectory(location, platform::standardizedAbsolutePath(location));
  }

  // The same directory at its standardised path.
  RuntimeDirectory standardizedDirectory() const { return RuntimeDirectory(key, key); }

 private:
  RuntimeDirectory(const std::string& location, std::string standardizedKey)
      : key(std::move(standardizedKey)),
        executable(platform::appendPathComponent(location, kCoreExecutableName)),
        configuration(platform::appendPathComponent(location, kCoreConfigurationName)),
        pidRecord{platform::withoutTrailingSeparators(location), kCorePidRecordName},
        temporary(platform::appendPathComponent(location, kCoreTemporaryDirectoryName)) {}
};

}  // namespace talven::core
