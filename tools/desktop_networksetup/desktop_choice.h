// Which proxy store the desktop's own programs read, from the desktop's name.
#pragma once

#include <string>
#include <string_view>

namespace talven::desktop_networksetup {

enum class DesktopStore {
  kde,        // KDE Plasma's kioslaverc
  gsettings,  // "org.gnome.system.proxy"
  none,       // programs there read only environment variables
};

struct DesktopChoice {
  DesktopStore store = DesktopStore::none;
  // The desktop named in messages: the list element that chose the store, or
  // the whole value when none did; empty when the variable is unset or empty.
  std::string desktop;
};

// XDG_CURRENT_DESKTOP is a colon-separated list, most specific first
// ("ubuntu:GNOME"); its first element that names a known desktop, compared
// case-insensitively, decides. KDE means Plasma; GNOME, Unity, X-Cinnamon,
// Pantheon and MATE all read GNOME's proxy settings.
DesktopChoice chooseDesktopStore(std::string_view currentDesktop);

}  // namespace talven::desktop_networksetup
