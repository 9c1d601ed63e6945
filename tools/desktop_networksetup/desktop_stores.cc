/*
 * Turns the chosen desktop into the runner's options: which stores can be reached, and which of
 * them the desktop stands for. The first list always holds GNOME's store, even when the second
 * stays empty.
 */
#include "tools/desktop_networksetup/desktop_stores.h"

#include "platform/file_system.h"
#include "tools/desktop_networksetup/restore_memory_file.h"

namespace talven::desktop_networksetup {

NetworkSetupOptions desktopStoreOptions(const DesktopChoice& choice, const GLibWarningWatch& watch,
                                        const GnomeProxyModel& model, const std::optional<StoreBinding>& kde) {
  NetworkSetupOptions options;
  options.desktopDescription = desktopDescription(choice);
  options.atMoment = endAtMomentNamedInEnvironment;
  options.stores.push_back(
      StoreBinding{kGnomeStoreName, &model, [&watch] { return std::make_unique<GSettingsProxyStore>(watch); }, {}});
  // Without this binding the KDE case below still names KDE's store, so the name can lack an entry
  // in `stores`.
  if (kde) options.stores.push_back(*kde);

  switch (choice.store) {
    case DesktopStore::kde:
      options.desktopService = kKdeStoreName;
      options.desktopStores = {kKdeStoreName};
      if (GSettingsProxyStore::hasBackend(watch)) options.desktopStores.push_back(kGnomeStoreName);
      break;
    case DesktopStore::gsettings:
      options.desktopService = kGnomeStoreName;
      options.desktopStores = {kGnomeStoreName};
      break;
    case DesktopStore::none:
      if (GSettingsProxyStore::hasBackend(watch)) {
        options.desktopService = kGnomeStoreName;
        options.desktopStores = {kGnomeStoreName};
      }
      break;
  }
  return options;
}

bool storeHasRestoreMemory(const std::string& storeName) {
  try {
    return platform::pathEntryExists(restoreMemoryPath(storeName));
  } catch (const SettingsUnavailable&) {
    // When no path for the memory can be determined, the answer is that there is none, and the
    // caller sees no exception.
    return false;
  }
}

}  // namespace talven::desktop_networksetup
