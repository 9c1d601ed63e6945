// The memory of what the tool replaced in a desktop's proxy store, and the
// pure decisions over it: when a change starts one, which kinds are still
// the tool's, and what putting the store back writes.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tools/desktop_networksetup/proxy_store.h"

namespace talven::desktop_networksetup {

struct RestoreMemory {
  // Every managed key as it was before the first change: its value, or none
  // when the user had not set it.
  KeyValues originals;
  // Each key the tool has written since, with the value it wrote last.
  KeyValues written;
  // The kinds the tool turned on and has not turned off since.
  std::set<ProxyKind> kindsTurnedOn;

  bool operator==(const RestoreMemory&) const = default;
};

// The memory a first change starts from `current`, which holds every
// managed key.
RestoreMemory memoryBeforeFirstChange(const ProxyModel& model, const KeyValues& current);

// Notes that the tool is writing `change`, and, for the on/off verbs, the
// kind's new state.
void noteWrite(RestoreMemory& memory, const KeyValues& change);
void noteState(RestoreMemory& memory, ProxyKind kind, bool on);

// `current` with `change` written over it.
KeyValues withChange(KeyValues current, const KeyValues& change);

// A kind is the tool's while it turned the kind on, the desktop's programs
// use it at the address the tool wrote last (not one the user has set since),
// and that is not the proxy the user had there before (a restore that writes
// the user's own address back and turns it on gives it back).
bool kindIsOurs(const ProxyModel& model, const RestoreMemory& memory, const KeyValues& current, ProxyKind kind);
bool anyKindIsOurs(const ProxyModel& model, const RestoreMemory& memory, const KeyValues& current);

// What putting the store back writes, key by key: a key still holding what
// the tool wrote last gets its original (none: reset to its default); a key
// the user has changed since keeps the user's value; a key the tool never
// wrote is not touched.
KeyValues restoringChange(const RestoreMemory& memory, const KeyValues& current);

// The memory as the file holds it (JSON, one line), and back; none when the
// text is not a memory of `storeName`.
std::string restoreMemoryText(const RestoreMemory& memory, std::string_view storeName);
std::optional<RestoreMemory> parseRestoreMemory(std::string_view text, std::string_view storeName);

}  // namespace talven::desktop_networksetup
