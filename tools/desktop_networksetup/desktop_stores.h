// The stores a run of the tool stands for on the user's desktop, as the
// executables hand them to the runner.
#pragma once

#include <optional>

#include "tools/desktop_networksetup/desktop_choice.h"
#include "tools/desktop_networksetup/gnome_proxy_model.h"
#include "tools/desktop_networksetup/gsettings_proxy_store.h"
#include "tools/desktop_networksetup/network_setup_command.h"

namespace talven::desktop_networksetup {

// What the desktop's programs read: KDE → kioslaverc (Chromium) and GNOME's
// settings where GSettings has a backend (Firefox and GTK programs); the
// GNOME family → GNOME's settings; any other desktop → GNOME's settings
// where GSettings has a backend (Firefox), else nothing. `kde` is KDE's
// store, for the executable that reaches it. The references must outlive
// the options.
NetworkSetupOptions desktopStoreOptions(const DesktopChoice& choice, const GLibWarningWatch& watch,
                                        const GnomeProxyModel& model, const std::optional<StoreBinding>& kde);

// Whether `storeName` has a memory file for the environment's user: a
// store the tool changed and has not given back.
bool storeHasRestoreMemory(const std::string& storeName);

}  // namespace talven::desktop_networksetup
