// Launching a core: its identity proven, its record published, and the core
// taken into the tracked-core table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/owned_core_processes.h"
#include "core/pid_record.h"
#include "core/runtime_directory.h"
#include "platform/descriptor_limit.h"
#include "platform/duration.h"
#include "platform/error_or.h"
#include "platform/process.h"
#include "platform/sleep.h"

namespace talven::core {

struct CoreLaunchResult {
  std::int32_t pid = 0;
  std::string pidRecordContents;
};
// The launched core, or the errno and the fixed description of the step that
// failed ("VeyraCore process identity could not be confirmed after launch").
using CoreLaunchOutcome = platform::DescribedErrorOr<CoreLaunchResult>;

// A launch is refused unless the quit's reserve is still free after it.
inline constexpr std::size_t kDescriptorsKeptForTheQuit = platform::kDescriptorsKeptForTheQuit;
// What a launch holds at its peak: the capture's two pipes, the child's
// pidfd, the record's directory and temporary file, and a probe's read of
// /proc. A tracked core keeps three of them (the pipes' reading ends and the
// pidfd).
inline constexpr std::size_t kDescriptorsALaunchNeeds = 8;

using SleepFunction = platform::SleepFunction;
using RecordWriter = std::function<std::optional<platform::DescribedError>(const std::string& text,
                                                                         const PidRecordLocation& record)>;
using ProcessFactory = std::function<std::shared_ptr<platform::Process>()>;

// Pauses the calling thread.
void sleepForTimeInterval(platform::Duration pause);

// The collaborators and counts of a launch; the defaults are production's.
struct CoreLaunchOptions {
  // Replaces "-d <directory> -f <directory>/config.yaml" when given.
  std::optional<std::vector<std::string>> arguments;
  IdentityForProcess identityForProcess = defaultIdentityForProcess();
  SleepFunction sleep = sleepForTimeInterval;
  int identityPollCount = 51;
  platform::Duration identityPollInterval = std::chrono::milliseconds(10);
  // Publishes the record; null means the atomic exclusive writer.
  RecordWriter writeRecord;
  ProcessFactory makeProcess = [] { return std::make_shared<platform::Process>(); };
};

// Launches the core of `directory` and tracks it in `cores`. Everything goes
// under the standardised path, whatever the value's location.
// A failure leaves nothing running, tracked or published; it is returned, not
// logged, for the caller to report.
CoreLaunchOutcome launchCore(OwnedCoreProcesses& cores, const RuntimeDirectory& directory,
                             const CoreLaunchOptions& options = {});
inline CoreLaunchOutcome launchCore(OwnedCoreProcesses& cores, const std::string& directory,
                                    const CoreLaunchOptions& options = {}) {
  return launchCore(cores, RuntimeDirectory::standardized(directory), options);
}

}  // namespace talven::core
