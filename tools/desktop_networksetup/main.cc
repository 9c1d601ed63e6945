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

// Plasma's store is read through KDE Frameworks, in a program of its own
// installed beside this one; it gets the same command line and environment.
// `desktop` says why KDE's store is wanted: "the desktop is KDE".
int runKdeBackend(char** argv, const std::string& desktop) {
  const std::string directory = ownDirectory();
  const std::string program = directory + "/" + kKdeProgram;
  if (!directory.empty() && ::access(program.c_str(), X_OK) == 0) {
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
