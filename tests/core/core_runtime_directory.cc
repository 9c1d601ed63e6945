#include "tests/core/core_runtime_directory.h"

#include <gtest/gtest.h>

#include "tests/support/process_test_support.h"

namespace talven::testing {

CoreRuntimeDirectory::CoreRuntimeDirectory(const std::string& configuration) {
  installStandInCore(path(), configuration);
}

void CoreRuntimeDirectory::writeConfiguration(const std::string& configuration) const {
  writeFile(file("config.yaml"), configuration);
}

std::shared_ptr<platform::Process> CoreRuntimeDirectory::startCore() const {
  auto process = std::make_shared<platform::Process>();
  process->setExecutablePath(executable());
  process->setArguments({"-d", path(), "-f", file("config.yaml")});
  process->setCurrentDirectory(path());
  process->setStandardInputToNullDevice();
  if (process->launch()) return nullptr;
  return process;
}

std::string CoreRuntimeDirectory::readyConfiguration(const std::string& configuration) const {
  return configuration + "\npid_file: " + file("ready") + "\n";
}

bool CoreRuntimeDirectory::waitUntilReady() const {
  return waitUntil([&] { return !readFile(file("ready")).empty(); });
}

core::CoreLaunchResult launchedCore(const core::CoreLaunchOutcome& outcome) {
  if (outcome) return *outcome;
  ADD_FAILURE() << "the launch failed: " << outcome.error().description << " (errno " << outcome.error().errorNumber
                << ")";
  return {};
}

void expectPublished(const std::optional<platform::DescribedError>& failure) {
  if (failure) ADD_FAILURE() << "the publication failed: " << failure->description << " (errno " << failure->errorNumber << ")";
}

}  // namespace talven::testing
