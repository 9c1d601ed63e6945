// The per-user directories the host relies on, and the bundle identifier.
#pragma once

#include <optional>
#include <string>

#include "platform/error_or.h"

namespace talven::platform {

// A directory that only its user can use, or the errno and English
// description of why there is none.
using PrivateDirectory = DescribedErrorOr<std::string>;
// Its path, or none.
inline std::optional<std::string> pathOf(const PrivateDirectory& directory) {
  return directory ? std::optional<std::string>(*directory) : std::nullopt;
}

// The host's own state directory: "talven" in $XDG_STATE_HOME when that is
// absolute, else in $HOME/.local/state. Created 0700 (with any missing
// parents) and used only when it is a real directory of the effective user
// that neither group nor others may write; one of ours with looser bits (a
// backup restored at 0755) is made 0700 first. A new login leaves it alone,
// unlike $XDG_RUNTIME_DIR, and no other user can make it first, unlike a
// name in a shared /tmp: the instance lock and the activation socket live here.
PrivateDirectory userStateDirectory();
// The same directory where $XDG_STATE_HOME does not say otherwise:
// "talven" in $HOME/.local/state, under the same rules, so that starts with
// different $XDG_STATE_HOME values still meet in one place. None at all
// when $HOME is not an absolute path: there is no such place.
std::optional<PrivateDirectory> userHomeStateDirectory();
// $XDG_RUNTIME_DIR when it is absolute, a real directory of the effective
// user with no group or other permissions.
std::optional<std::string> privateRuntimeDirectory();
// privateRuntimeDirectory(), otherwise userStateDirectory().
std::optional<std::string> userTemporaryDirectory();
// $XDG_DATA_HOME when absolute, else $HOME/.local/share when $HOME is absolute.
std::optional<std::string> applicationSupportDirectory();
// The build's bundle identifier; none when it is empty.
std::optional<std::string> bundleIdentifier();

}  // namespace talven::platform
