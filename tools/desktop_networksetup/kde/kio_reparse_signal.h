// The signal on the session bus that makes running KDE programs reread
// their proxy settings (KIO's scheduler tells its workers).
#pragma once

#include <optional>
#include <string>

namespace talven::desktop_networksetup {

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else the user bus
// socket in XDG_RUNTIME_DIR; none when there is neither. Never starts a bus.
std::optional<std::string> sessionBusAddress();

// Sends reparseSlaveConfiguration("") from /KIO/Scheduler and waits until
// the bus has it. None when it was sent or when there is no session bus (no
// KDE program then runs to hear it); otherwise why it could not be sent.
std::optional<std::string> sendKioReparseSignal();

}  // namespace talven::desktop_networksetup
