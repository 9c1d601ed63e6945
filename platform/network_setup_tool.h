// Which network settings tool the host runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/held_program.h"

namespace talven::platform {

// The installed tool that picks the desktop's own proxy settings at run time.
inline constexpr const char kDesktopNetworkSetupToolName[] = "talven-networksetup-desktop";
// Its KDE Plasma backend, which it runs from beside itself.
inline constexpr const char kKdeNetworkSetupBackendName[] = "talven-networksetup-kde";
// The variable by which the host names the backend it holds to the desktop
// tool, its child: "/proc/<host pid>/fd/<n>". The tool runs what it names
// only when that is a descriptor of its parent, an executable file.
inline constexpr const char kKdeNetworkSetupBackendVariable[] = "TALVEN_NETWORKSETUP_KDE_BACKEND";

// Where the installed tool may be for a host whose executable is at
// `executablePath`, in the order they are tried: under the installed tree
// (<prefix>/bin/talven-host and <prefix>/libexec/talven/), then beside the
// executable, where a build tree has it. Relative to the executable, so an
// install works at whatever prefix it was put, and nothing names the tree it
// was built in.
std::vector<std::string> networkSetupToolCandidates(const std::string& executablePath);

// The tool's path: the one the host was built with when there is one (an
// absolute path), else the first candidate that exists, else the first
// candidate, so that the failure to run it names where it was expected. Empty
// when neither is known: the run then fails as for a missing tool.
std::string chooseNetworkSetupTool(const std::string& configuredPath, const std::optional<std::string>& executablePath,
                                   const std::function<bool(const std::string&)>& exists);

// The path this process runs, chosen once on first use and kept for the
// process's life: an update that replaces the host's executable while it
// runs does not move the tool its quit must run.
const std::string& networkSetupToolPath();

// The programs behind that path, held from the first call (the host makes
// it at its start) for the process's life, so that its quit restores with
// the very programs it found then, whatever a removal or an upgrade of the
// package did meanwhile: the tool, and the KDE backend beside it when the
// tool is the desktop tool.
struct HeldNetworkSetupTools {
  HeldProgram tool;
  HeldProgram kdeBackend;
};
const HeldNetworkSetupTools& heldNetworkSetupTools();

}  // namespace talven::platform
