// The system proxy that a quit restores: the stand-in network settings
// tool's state with one service pointing at our listener, and the snapshot
// the interface saved before it pointed it there.
#pragma once

#include <string>

#include "tests/support/host_sandbox.h"

namespace talven::testing {

inline constexpr const char kOwnedProxyHost[] = "127.0.0.1";
inline constexpr int kOwnedProxyPort = 7890;

// "Wi-Fi" with all three proxies at our listener; `faultsJson` is the
// state's "faults" array as JSON text.
void writeOwnedNetworkState(const HostSandbox& sandbox, const std::string& faultsJson = "[]");
// Before us, Wi-Fi had only its secure web proxy on, at proxy.example:8080.
void writeProxySnapshot(const HostSandbox& sandbox);
std::string proxySnapshotPath(const HostSandbox& sandbox);

}  // namespace talven::testing
