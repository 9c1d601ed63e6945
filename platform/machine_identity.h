// Which machine this host runs on, as a name part for files that a home
// shared between machines (NFS) holds for each machine apart.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace talven::platform {

// The application's tag of a machine identifier: 16 lowercase hexadecimal
// digits, the same for the same identifier and never the identifier itself,
// so that a file name in the home does not publish it. None unless
// `identifier` is 32 hexadecimal digits (a trailing line feed allowed).
std::optional<std::string> machineTagOf(std::string_view identifier);
// The tag of this machine's identifier, read from the machine's own system
// files (never from the home, which another machine may write), else of the
// kernel's boot identifier; none when none of them holds one.
std::optional<std::string> localMachineTag();

}  // namespace talven::platform
