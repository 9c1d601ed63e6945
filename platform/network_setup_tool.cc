#include "platform/network_setup_tool.h"

#include "platform/build_settings.h"
#include "platform/file_system.h"
#include "platform/path.h"
#include "platform/process_probe.h"

namespace talven::platform {

std::vector<std::string> networkSetupToolCandidates(const std::string& executablePath) {
  const std::string directory = parentDirectory(executablePath);
  const std::string installed = appendPathComponent(
      appendPathComponent(appendPathComponent(parentDirectory(directory), "libexec"), "talven"),
      kDesktopNetworkSetupToolName);
  return {installed, appendPathComponent(directory, kDesktopNetworkSetupToolName)};
}

std::string chooseNetworkSetupTool(const std::string& configuredPath, const std::optional<std::string>& executablePath,
                                   const std::function<bool(const std::string&)>& exists) {
  if (!configuredPath.empty()) return configuredPath;
  if (!executablePath || !isAbsolutePath(*executablePath)) return {};
  const auto candidates = networkSetupToolCandidates(*executablePath);
  for (const auto& candidate : candidates) {
    if (exists(candidate)) return candidate;
  }
  return candidates.front();
}

const std::string& networkSetupToolPath() {
  static const std::string path =
      chooseNetworkSetupTool(kNetworkSetupPath, processExecutablePath(currentProcessId()), pathEntryExists);
  return path;
}

const HeldNetworkSetupTools& heldNetworkSetupTools() {
  static const HeldNetworkSetupTools tools = [] {
    HeldNetworkSetupTools held;
    const std::string& path = networkSetupToolPath();
    held.tool = HeldProgram::hold(path);
    if (lastPathComponent(path) == kDesktopNetworkSetupToolName) {
      held.kdeBackend = HeldProgram::hold(appendPathComponent(parentDirectory(path), kKdeNetworkSetupBackendName));
    }
    return held;
  }();
  return tools;
}

}  // namespace talven::platform
