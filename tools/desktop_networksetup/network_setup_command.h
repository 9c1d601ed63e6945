// The network settings tool's command lines over the proxy stores of the
// user's desktop: the verbs and their output shapes, the services and their
// identifiers, and the memory of what the first change of each store
// replaced, so that the last kind of ours going off puts the store back as
// the user had it. A desktop's executable is this runner called with the
// stores it reaches and what its desktop reads.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tools/desktop_networksetup/proxy_store.h"

namespace talven::desktop_networksetup {

// The exit statuses, the same for every desktop.
inline constexpr int kUsageFailure = 1;          // a command line the tool cannot use
inline constexpr int kSettingsFailure = 2;       // the store or the memory cannot be read or written
inline constexpr int kUnknownServiceFailure = 4; // a service name other than the stores' own

// One store an executable reaches.
struct StoreBinding {
  // Names the memory file ("<name>.json" in the tool's state directory):
  // "gnome", "kde". Lower-case letters, digits and "-" only; never change it
  // for a store in use, since that would orphan its memory.
  std::string storeName;
  const ProxyModel* model = nullptr;
  // Opens the store; called at most once a run, and only when a verb or a
  // memory needs it. Throws SettingsUnavailable.
  std::function<std::unique_ptr<ProxyStore>()> open;
  // Runs after every write the store reported as stored (KDE's signal that
  // running programs reread their proxy settings); may be empty. It may
  // throw SettingsUnavailable, which fails the command.
  std::function<void()> afterChange;
};

struct NetworkSetupOptions {
  // The desktop's own service ("gnome", "kde"; none: the desktop has no
  // store), and the stores it stands for, the one whose answers the query
  // shows first; each is one of `stores`.
  std::optional<std::string> desktopService;
  std::vector<std::string> desktopStores;
  // The desktop as messages name it: "the desktop XFCE", "no desktop is set
  // in XDG_CURRENT_DESKTOP".
  std::string desktopDescription;
  // Every store this executable reaches. A store whose memory says it is
  // still the tool's is listed under the memory's service whatever the
  // desktop, so a run on any desktop can give it back.
  std::vector<StoreBinding> stores;
  // Called at the moments a crash would leave the memory and the store
  // apart ("memory-published": the memory holds a change not yet written;
  // "store-written": the store holds it, the command has not yet told
  // anyone; "store-given-back": the store is given back and the memory not
  // yet retired); tests end the tool there. May be empty.
  std::function<void(const char* moment)> atMoment;
};

// Runs one command line (without the program's name). Output goes to `out`
// only when the command succeeded; a failure is one line on `err`
// ("talven-networksetup-desktop: <message>"), and the result is 0 or one of
// the statuses above. `err` also gets a line for every memory set aside.
// SettingsUnavailable from a store, a model or `afterChange` is caught here.
int runNetworkSetupCommand(const std::vector<std::string>& arguments, const NetworkSetupOptions& options,
                           std::ostream& out, std::ostream& err);

// The service of each store name, shown by the listings.
std::string serviceDisplayName(const std::string& service);

// atMoment for the executables: ends the process with SIGKILL at the moment
// TALVEN_NETWORKSETUP_END_AT names, as a crash or a kill would end it there.
void endAtMomentNamedInEnvironment(const char* moment);

}  // namespace talven::desktop_networksetup
