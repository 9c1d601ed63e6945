// The stable identifier of the one network service this tool shows: the same
// on every run and across reboots for one user on one machine, different for
// another user or another machine, and no copy of the machine's own secret.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talven::gnome_networksetup {

using UuidBytes = std::array<std::uint8_t, 16>;

// A name-based (version 5, SHA-1) UUID of `name` in `space`, in upper case
// like the identifiers the host otherwise sees.
std::string nameBasedUuid(const UuidBytes& space, std::string_view name);

// The desktop proxy service's identifier for a machine identifier and a user.
std::string desktopProxyServiceIdentifier(std::string_view machineIdentifier, uid_t user);

// A machine identifier file holds 32 lower-case hexadecimal digits and a line
// feed; an empty or "uninitialized" file (an image not yet booted) holds none.
std::optional<std::string> machineIdentifierFromFileContents(std::string_view contents);

// Where the machine identifier is looked for, in order: systemd's file, then
// the older D-Bus copy that containers often have instead.
std::vector<std::string> machineIdentifierFiles();

// The first usable identifier among `files`; none when no file holds one.
std::optional<std::string> readMachineIdentifier(const std::vector<std::string>& files);

}  // namespace talven::gnome_networksetup
