// talven-networksetup-kde: the network settings tool's command lines over KDE
// Plasma's proxy settings and GNOME's beside them, run by
// talven-networksetup-desktop on a KDE desktop, and wherever KDE's settings
// are still to be given back, with the same arguments. README.md beside it
// describes the mapping.
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/desktop_networksetup/desktop_stores.h"
#include "tools/desktop_networksetup/kde/kde_proxy_model.h"
#include "tools/desktop_networksetup/kde/kio_reparse_signal.h"
#include "tools/desktop_networksetup/kde/kioslaverc_store.h"

int main(int argc, char** argv) {
  using namespace talven::desktop_networksetup;
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const char* current = std::getenv("XDG_CURRENT_DESKTOP");
  const DesktopChoice choice = chooseDesktopStore(current != nullptr ? current : "");
  const GLibWarningWatch watch;
  const GnomeProxyModel gnomeModel;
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
  const StoreBinding kde{kKdeStoreName, &model, [] { return std::make_unique<KioslavercStore>(); }, announce};
  return runNetworkSetupCommand(arguments, desktopStoreOptions(choice, watch, gnomeModel, kde), std::cout, std::cerr);
}
