// The network settings tool's command lines over any desktop's proxy store:
// the verbs and their output shapes, the one network service and its
// identifier, and the memory of what the first change replaced, so that the
// last kind of ours going off puts the store back as the user had it. A
// desktop's executable is this runner called with its model and its store.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "tools/desktop_networksetup/proxy_store.h"

namespace talven::desktop_networksetup {

// The exit statuses, the same for every desktop.
inline constexpr int kUsageFailure = 1;          // a command line the tool cannot use
inline constexpr int kSettingsFailure = 2;       // the store or the memory cannot be read or written
inline constexpr int kUnknownServiceFailure = 4; // a service name other than the store's own

struct StoreContext {
  // Names the memory file ("<name>.json" in the tool's state directory) and
  // is hashed into the service identifier: "gnome", "kde". Lower-case
  // letters, digits and "-" only; never change it for a store in use, since
  // that would orphan its memory and every saved identifier.
  std::string storeName;
  // Runs after every write the store reported as stored (KDE's signal that
  // running programs reread their proxy settings); may be empty. It may
  // throw SettingsUnavailable, which fails the command.
  std::function<void()> afterChange;
};

// Runs one command line (without the program's name). `openStore` is called
// at most once, and only for verbs that read or write the store (not for the
// two listings). Output goes to `out` only when the command succeeded; a
// failure is one line on `err` ("talven-networksetup-desktop: <message>"),
// and the result is 0 or one of the statuses above. SettingsUnavailable from
// the store, the model or `afterChange` is caught here.
int runNetworkSetupCommand(const std::vector<std::string>& arguments, const ProxyModel& model,
                           const std::function<std::unique_ptr<ProxyStore>()>& openStore,
                           const StoreContext& context, std::ostream& out, std::ostream& err);

}  // namespace talven::desktop_networksetup
