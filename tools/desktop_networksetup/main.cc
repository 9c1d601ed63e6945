// talven-networksetup-desktop: the network settings tool's command lines
// over the proxy store of the desktop the user runs, chosen from
// XDG_CURRENT_DESKTOP each time. README.md beside it describes each desktop.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "platform/network_setup_tool.h"
#include "tools/desktop_networksetup/desktop_choice.h"
#include "tools/desktop_networksetup/desktop_stores.h"

namespace talven::desktop_networksetup {
namespace {

constexpr const char kProgram[] = "talven-networksetup-desktop";
constexpr const char kKdeProgram[] = "talven-networksetup-kde";

std::string ownDirectory() {
  std::vector<char> target(4096);
  const ssize_t length = ::readlink("/proc/self/exe", target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return "";
  std::string path(target.data(), static_cast<std::size_t>(length));
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? "" : path.substr(0, slash);
}

// The backend a host held at its start, when the host that runs this tool
// (its parent) names one of its own descriptors of an executable file: the
// package's file may be gone or replaced by now, and the host's quit must
// restore with the backend it found. No other value is ever run: otherwise
// the backend beside this program.
std::string kdeBackendProgram() {
  if (const char* named = std::getenv(talven::platform::kKdeNetworkSetupBackendVariable)) {
    const std::string held = named;
    const std::string parentDescriptors = "/proc/" + std::to_string(::getppid()) + "/fd/";
    const std::string number = held.starts_with(parentDescriptors) ? held.substr(parentDescriptors.size()) : "";
    const bool isDescriptor =
        !number.empty() && number.size() <= 9 && number.find_first_not_of("0123456789") == std::string::npos;
    if (isDescriptor && ::access(held.c_str(), X_OK) == 0) return held;
  }
  const std::string directory = ownDirectory();
  return directory.empty() ? "" : directory + "/" + kKdeProgram;
}

// Plasma's store is read through KDE Frameworks, in a program of its own
// installed beside this one; it gets the same command line and environment.
// `desktop` says why KDE's store is wanted: "the desktop is KDE".
int runKdeBackend(char** argv, const std::string& desktop) {
  const std::string program = kdeBackendProgram();
  if (!program.empty() && ::access(program.c_str(), X_OK) == 0) {
    argv[0] = const_cast<char*>(program.c_str());
    ::execv(program.c_str(), argv);
    std::cerr << kProgram << ": " << desktop << ", and its backend " << program
              << " could not be started: " << std::strerror(errno) << std::endl;
    return kSettingsFailure;
  }
  std::cerr << kProgram << ": " << desktop << ", but the KDE backend " << kKdeProgram
            << " is not installed beside " << kProgram << std::endl;
  return kSettingsFailure;
}

}  // namespace
}  // namespace talven::desktop_networksetup

int main(int argc, char** argv) {
  using namespace talven::desktop_networksetup;
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  const DesktopChoice choice = chooseDesktopStore(current != nullptr ? current : "");
  // KDE's store is the KDE backend's, on KDE and wherever it is still to be
  // given back after a run on KDE.
  if (choice.store == DesktopStore::kde) return runKdeBackend(argv, "the desktop is " + choice.desktop + " (KDE)");
  if (storeHasRestoreMemory(kKdeStoreName)) {
    return runKdeBackend(argv, "KDE's proxy settings are still to be given back on " + desktopDescription(choice));
  }
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const GLibWarningWatch watch;
  const GnomeProxyModel model;
  return runNetworkSetupCommand(arguments, desktopStoreOptions(choice, watch, model, std::nullopt), std::cout,
                                std::cerr);
}
