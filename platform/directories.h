// The per-user directories the host relies on, and the bundle identifier.
#pragma once

#include <optional>
#include <string>

namespace talven::platform {

// $XDG_RUNTIME_DIR when it is absolute, a real directory of the effective
// user with no group or other permissions; otherwise "talven-<euid>" in
// $TMPDIR (or /tmp), created 0700 when missing and held to the same checks.
std::optional<std::string> userTemporaryDirectory();
// $XDG_DATA_HOME when absolute, else $HOME/.local/share when $HOME is absolute.
std::optional<std::string> applicationSupportDirectory();
// The build's bundle identifier; none when it is empty.
std::optional<std::string> bundleIdentifier();

}  // namespace talven::platform
