// talven-networksetup-kde: the network settings tool's command lines over KDE
// Plasma's proxy settings, run by talven-networksetup-desktop on a KDE
// desktop with the same arguments. README.md beside it describes the mapping.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/desktop_networksetup/kde/kde_proxy_model.h"
#include "tools/desktop_networksetup/kde/kio_reparse_signal.h"
#include "tools/desktop_networksetup/kde/kioslaverc_store.h"
#include "tools/desktop_networksetup/network_setup_command.h"

int main(int argc, char** argv) {
  using namespace talven::desktop_networksetup;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const KdeProxyModel model;
  // The change is stored either way: programs that do not hear of it take
  // it up when they next start, so a bus that cannot be reached fails
  // nothing, and the host is never told a stored change failed.
  const auto announce = [] {
    if (const auto problem = sendKioReparseSignal()) {
      std::cerr << "talven-networksetup-kde: the change is stored, but running KDE programs were not told to "
                   "reread it: "
                << *problem << std::endl;
    }
  };
  return runNetworkSetupCommand(
      arguments, model, [] { return std::make_unique<KioslavercStore>(); }, StoreContext{kKdeStoreName, announce},
      std::cout, std::cerr);
}
