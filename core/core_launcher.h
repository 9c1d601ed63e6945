// The launcher's result and the collaborators a launch is given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/pid_record.h"
#include "platform/process.h"

namespace talven::core {

struct CoreLaunchResult {
  std::int32_t pid = 0;
  std::string pidRecordContents;
};

using SleepFunction = std::function<void(double seconds)>;
using RecordWriter = std::function<void(const std::string& text, const std::string& pidFilePath)>;
using ProcessFactory = std::function<std::shared_ptr<platform::Process>()>;

// Pauses the calling thread.
void sleepForTimeInterval(double seconds);

// The collaborators and counts of a launch; the defaults are production's.
struct CoreLaunchOptions {
  // Replaces "-d <directory> -f <directory>/config.yaml" when given.
  std::optional<std::vector<std::string>> arguments;
  IdentityForProcess identityForProcess = defaultIdentityForProcess();
  SleepFunction sleep = sleepForTimeInterval;
  int identityPollCount = 51;
  double identityPollInterval = 0.01;
  // Publishes the record; null means the atomic exclusive writer.
  RecordWriter writeRecord;
  ProcessFactory makeProcess = [] { return std::make_shared<platform::Process>(); };
};

}  // namespace talven::core
