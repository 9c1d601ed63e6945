// The steps of a user's life with TALVEN on a Linux desktop, as values: drawn
// from a seed, written as one line of text and read back from it, and a
// failing list shrunk to the fewest steps that still fail. Nothing here runs
// anything; the sequence test plays the steps against real hosts.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace talven::lifecycle {

// What XDG_CURRENT_DESKTOP says at a start; `none` leaves it unset.
enum class Desktop { gnome, kde, cinnamon, xfce, none };
// The stores the user's programs read: GNOME's settings in dconf, KDE's kioslaverc.
enum class UserStore { gnome, kde };
// What the user does to their own settings: a whole manual setup, an
// automatic one (a PAC address), the proxy off, or (a change of a few keys
// only) their proxy's credentials (KDE: its exception list instead, since
// kioslaverc holds no credentials).
enum class UserChange { manual, automatic, off, credentials };

inline constexpr int kUserChangeVariants = 4;
// The kinds the interface points at our listener, as bits.
inline constexpr unsigned kWebBit = 1, kSecureWebBit = 2, kSocksBit = 4, kEveryKind = 7;

struct LifeStep {
  enum class Kind {
    start,  // a host starts on `desktop`: primary (and recovers) when none runs, else secondary
    point,  // the interface saves a snapshot and points `kinds` at our listener through the tool
    user,   // the user changes `store` directly
    quit,   // SIGTERM to the running host
    kill,   // SIGKILL to the running host: the session ended without a quit
  };
  Kind kind = Kind::start;
  Desktop desktop = Desktop::gnome;
  unsigned kinds = kEveryKind;
  UserStore store = UserStore::gnome;
  UserChange change = UserChange::manual;
  int variant = 0;  // which of the user's setups of that change
  // For start, point and quit: the numbered event of the tool's work at which
  // the tool and the host are killed (0: none).
  int crashAt = 0;

  bool operator==(const LifeStep&) const = default;
};

using LifeSteps = std::vector<LifeStep>;

// "start GNOME crash@4", "point web+socks", "user kde automatic 1", "quit", "kill".
std::string stepText(const LifeStep& step);
// The steps joined with "; ".
std::string stepsText(const LifeSteps& steps);
// The inverse of stepsText; none for text it does not write.
std::optional<LifeSteps> parseSteps(const std::string& text);

struct DrawOptions {
  int minimumSteps = 6;
  int maximumSteps = 14;
  // Crash events are drawn from 1 to this.
  int maximumCrashEvent = 40;
};

// The same steps for the same seed, on every machine.
LifeSteps drawSteps(std::uint64_t seed, const DrawOptions& options = {});

// Delta debugging: the smallest sublist of `steps` (in order) for which
// `stillFails` holds, trying at most `maximumRuns` candidates; `steps`
// itself is taken to fail.
LifeSteps shrinkSteps(const LifeSteps& steps, const std::function<bool(const LifeSteps&)>& stillFails,
                      int maximumRuns);

}  // namespace talven::lifecycle
