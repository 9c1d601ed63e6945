// The entries of a core's runtime directory, named once for every component
// that launches, tracks or stops the core there.
#pragma once

#include <string>

#include "platform/file_system.h"

namespace talven::core {

inline constexpr const char kCoreExecutableName[] = "VeyraCore";
inline constexpr const char kCoreConfigurationName[] = "config.yaml";
inline constexpr const char kCorePidRecordName[] = "VeyraCore.pid";
inline constexpr const char kCoreTemporaryDirectoryName[] = "tmp";

inline std::string corePidRecordPathIn(const std::string& directory) {
  return platform::appendPathComponent(directory, kCorePidRecordName);
}

inline std::string coreExecutablePathIn(const std::string& directory) {
  return platform::appendPathComponent(directory, kCoreExecutableName);
}

}  // namespace talven::core
