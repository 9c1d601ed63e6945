// The desktop's startup-notification token: what a launcher hands a program
// it starts (DESKTOP_STARTUP_ID on X11, XDG_ACTIVATION_TOKEN on Wayland), and
// what lets that program's window come to the front where the desktop
// prevents focus stealing.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace talven::platform {

inline constexpr std::size_t kMaximumStartupTokenLength = 256;

// A token is only ever handed back to the desktop as the opaque text it gave
// out. One that another process sends is taken only when it is 1 to 256
// bytes of printable ASCII: nothing longer is kept, and nothing that could
// end a property, start a control sequence in a log or pass as another kind
// of text.
bool isAcceptableStartupToken(std::string_view token);

// The token this process was launched with: DESKTOP_STARTUP_ID, else
// XDG_ACTIVATION_TOKEN (the host draws on X11; desktops that set both give
// them the same value). Both are removed from the environment, so that no
// child takes the launch for its own. None when neither is set, or the one
// set is not acceptable. Call before any other thread runs.
std::optional<std::string> takeLaunchStartupToken();

}  // namespace talven::platform
