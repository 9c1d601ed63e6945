#include "tools/desktop_networksetup/desktop_choice.h"

#include <array>
#include <cctype>
#include <utility>

namespace talven::desktop_networksetup {

namespace {

constexpr std::array<std::pair<std::string_view, DesktopStore>, 6> kKnownDesktops = {{
    {"kde", DesktopStore::kde},
    {"gnome", DesktopStore::gsettings},
    {"unity", DesktopStore::gsettings},
    {"x-cinnamon", DesktopStore::gsettings},
    {"pantheon", DesktopStore::gsettings},
    {"mate", DesktopStore::gsettings},
}};

bool equalsIgnoringCase(std::string_view left, std::string_view right) {
  if (left.size() != right.size()) return false;
  for (std::size_t index = 0; index < left.size(); ++index) {
    if (std::tolower(static_cast<unsigned char>(left[index])) != std::tolower(static_cast<unsigned char>(right[index]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

DesktopChoice chooseDesktopStore(std::string_view currentDesktop) {
  std::string_view rest = currentDesktop;
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view element = rest.substr(0, colon);
    for (const auto& [name, store] : kKnownDesktops) {
      if (equalsIgnoringCase(element, name)) return {store, std::string(element)};
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {DesktopStore::none, std::string(currentDesktop)};
}

std::string desktopDescription(const DesktopChoice& choice) {
  return choice.desktop.empty() ? "no desktop is set in XDG_CURRENT_DESKTOP" : "the desktop " + choice.desktop;
}

}  // namespace talven::desktop_networksetup
