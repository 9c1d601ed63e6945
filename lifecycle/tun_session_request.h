// The TUN session request: while one exists, the privileged runner owns the
// core and the TUN teardown, so a quit stops no core.
#pragma once

#include <string>
#include <vector>

namespace talven::lifecycle {

inline constexpr const char kTunSessionRequestName[] = ".tun-session-request";

// "TALVEN/.tun-session-request" under `base`, then under
// "<bundle identifier>/TALVEN/" when the build has a bundle identifier.
std::vector<std::string> tunRequestPaths(const std::string& base);
// Any entry at a request path counts, links and directories included, and
// so does one whose presence cannot be ruled out.
bool hasTunSessionRequest();

}  // namespace talven::lifecycle
