// Where the core-process channel is served: a socket of the product's own
// name in the per-user temporary directory, the same for the host, its
// second starts and its clients.
#pragma once

#include <optional>
#include <string>

namespace talven::channel {

inline constexpr const char kCoreProcessSocketName[] = ".talven-core-process.sock";

// The socket's path; none when the user has no temporary directory.
std::optional<std::string> coreProcessSocketPath();

}  // namespace talven::channel
