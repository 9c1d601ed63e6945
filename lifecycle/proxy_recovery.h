// The proxy left behind by a host that ended without a quit (killed, crashed,
// the machine lost power): the next primary puts it back at its start, and
// `talven-host --recover` puts it back at a login without starting TALVEN.
#pragma once

namespace talven::lifecycle {

inline constexpr const char kProxyStateLeftBehindLine[] =
    "[AppDelegate] Proxy restore state found at start: the host that saved it ended without restoring it";
inline constexpr const char kProxyStateLeftBehindRestoredLine[] =
    "[AppDelegate] Proxy restore state left behind was restored and retired";
inline constexpr const char kProxyStateLeftBehindKeptLine[] =
    "[AppDelegate] Proxy restore state left behind could not be restored; preserving it";

inline constexpr const char kStartDuringRecoveryLine[] =
    "[AppDelegate] TALVEN was started while the recovery held the instance lock; starting it now in its place";
inline constexpr const char kStartDuringRecoveryFailedLine[] =
    "[AppDelegate] TALVEN could not be started in place of the start that came during the recovery: ";

enum class ProxyRecoveryOutcome {
  nothingLeft,  // no snapshot where one is written
  restored,     // put back and retired
  kept,         // could not be restored; the reason was logged
};

// On the core-process operation queue, in a primary only: only a primary
// lets the interface save a snapshot, and the lock says no other primary
// lives, so a snapshot found now was left by one that ended without
// restoring it. Restores it with every rule of the quit's restore; a failure
// keeps it for the quit to try again. Cores are not touched: the interface
// finds earlier ones through their records.
//
// It looks only where a snapshot is written, not through the whole of
// Application Support as the quit does: every call of the interface waits
// for it, and a start must not cost a walk of the user's data. A snapshot
// somewhere else is still the quit's to find.
ProxyRecoveryOutcome recoverProxyStateLeftBehind();

// `talven-host --recover`, run at every login: the recovery above in a
// process that shows nothing, opens no channel and starts no core. It takes
// the instance lease as a start would, recovers only while it holds it, and
// gives it back before it returns. The exit status: 0 when the proxy was
// put back, nothing was left, or a living primary holds the lease (it alone
// may touch the snapshot then); 1 when a snapshot was kept or the lease
// could not be taken, after the reason was logged (standard error and
// syslog). A start of TALVEN that came while it held the lease, and so
// ended as a secondary, is made good: this process becomes that start once
// the lease is free, and does not return unless that failed (status 1).
int runProxyRecoveryCommand();

}  // namespace talven::lifecycle
