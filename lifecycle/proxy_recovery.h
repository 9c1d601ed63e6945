// The proxy left behind by a host that ended without a quit (killed, crashed,
// the machine lost power): the next primary puts it back at its start.
#pragma once

namespace talven::lifecycle {

inline constexpr const char kProxyStateLeftBehindLine[] =
    "[AppDelegate] Proxy restore state found at start: the host that saved it ended without restoring it";
inline constexpr const char kProxyStateLeftBehindRestoredLine[] =
    "[AppDelegate] Proxy restore state left behind was restored and retired";
inline constexpr const char kProxyStateLeftBehindKeptLine[] =
    "[AppDelegate] Proxy restore state left behind could not be restored; preserving it";

// On the core-process operation queue, in a primary only: only a primary
// lets the interface save a snapshot, and the lock says no other primary
// lives, so a snapshot found now was left by one that ended without
// restoring it. Restores it with every rule of the quit's restore; a failure
// keeps it for the quit to try again. Cores are not touched: the interface
// finds earlier ones through their records. True when one was restored.
bool recoverProxyStateLeftBehind();

}  // namespace talven::lifecycle
