// Which proxy stores the desktop's own programs read, from the desktop's name.
#pragma once

#include <string>
#include <string_view>

namespace talven::desktop_networksetup {

// The stores, by the names of their memories and services.
inline constexpr char kGnomeStoreName[] = "gnome";  // GSettings' "org.gnome.system.proxy"
inline constexpr char kKdeStoreName[] = "kde";      // KDE Plasma's kioslaverc
// The services the listings show: one for each desktop's set of stores,
// named after the set's first store, and hashed into its identifier.
inline constexpr char kGnomeProxyServiceName[] = "GNOME System Proxy";
inline constexpr char kKdeProxyServiceName[] = "KDE System Proxy";

enum class DesktopStore {
  kde,        // KDE Plasma: kioslaverc, and GSettings where it has a backend
  gsettings,  // the GNOME family: "org.gnome.system.proxy"
  none,       // any other desktop: GSettings where it has a backend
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

// "the desktop XFCE", or "no desktop is set in XDG_CURRENT_DESKTOP".
std::string desktopDescription(const DesktopChoice& choice);

}  // namespace talven::desktop_networksetup
