// The memory of what the tool replaced in a desktop's proxy store, and the
// pure decisions over it: when a change starts one, which kinds are still
// the tool's, which the user has taken over, and what putting the store
// back writes.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "tools/desktop_networksetup/proxy_store.h"

namespace talven::desktop_networksetup {

// A change the tool was making when it published the memory that tells of
// it: the memory goes first, so a run killed before the store's write leaves
// a memory describing a write the store never got. Until the write has
// landed the memory keeps what it said before, and each key's earlier value
// (the value the change writes is the key's entry in `written`, so a large
// value is not held twice more).
struct ChangeInFlight {
  KeyValues earlier;  // each key of the change as the store held it
  // The memory's entries and kinds before the change: still what is true
  // when the write never landed.
  KeyValues written;
  std::map<ProxyKind, std::string> kindsTurnedOn;
  std::set<ProxyKind> kindsTakenOver;

  bool operator==(const ChangeInFlight&) const = default;
};

struct RestoreMemory {
  // The service whose change started it ("gnome", "kde"): the store stays
  // listed under that service's name and identifier until it is given back,
  // whatever desktop a later run is on.
  std::string service;
  // Every managed key as it was before the first change: its value, or none
  // when the user had not set it.
  KeyValues originals;
  // Each key the tool has written since, with the value it wrote last, for
  // as long as the key still holds it: one the user has changed since is
  // theirs, and is dropped.
  KeyValues written;
  // The kinds the tool turned on and has not turned off since, each with the
  // address it points at (its query's Server and Port lines): our listener.
  std::map<ProxyKind, std::string> kindsTurnedOn;
  // The kinds the tool had turned on that the user has taken over since: no
  // longer in use, or at an address the tool did not write. The tool writes
  // nothing of them any more; turning one off only forgets it.
  std::set<ProxyKind> kindsTakenOver;
  // The last change, while its write may not have landed.
  std::optional<ChangeInFlight> changeInFlight;

  bool operator==(const RestoreMemory&) const = default;
};

// The memory a first change starts from `current`, which holds every
// managed key, for `service`.
RestoreMemory memoryBeforeFirstChange(const ProxyModel& model, const KeyValues& current, const std::string& service);

// Whether the desktop's programs use the kind at the proxy the user had
// there: in use in `current` at the address it had, and in use then, in
// `originals` (every managed key before the first change) written over it.
bool isUsersOwnProxy(const ProxyModel& model, const KeyValues& originals, const KeyValues& current, ProxyKind kind);

// The kind's address as its query shows it: the Server and Port lines.
std::string kindAddress(const ProxyModel& model, const KeyValues& current, ProxyKind kind);

// `current` with `change` written over it.
KeyValues withChange(KeyValues current, const KeyValues& change);

// Notes that the tool is writing `change`.
void noteWrite(RestoreMemory& memory, const KeyValues& change);
// Notes in `memory`, the state `before` will be in once `change` is written
// over `current`, what it was before the change, so a later run can tell
// whether the write landed (changeLanded).
void noteChangeInFlight(RestoreMemory& memory, const RestoreMemory& before, const KeyValues& current,
                        const KeyValues& change);
// The memory as the store shows it to be without its change in flight: the
// memory itself when the change landed, what it said before when the store
// still holds the earlier value of every key of the change that holds
// either. Writes land whole, so a key holding the intended value proves the
// write; keys holding neither are the user's since, and prove nothing.
RestoreMemory memoryAfterChangeInFlight(const RestoreMemory& memory, const KeyValues& current);
// Notes that the tool turned the kind on, pointing it at its address in
// `after`, the store with the change written. That address is the tool's
// listener unless it is the proxy the user had there before the first change
// (a restore writing the user's own proxy back and turning it on gives the
// kind back); `pointsAtListener` says so when the caller knows better (a
// store that follows another).
void noteTurnedOn(RestoreMemory& memory, const ProxyModel& model, const KeyValues& after, ProxyKind kind,
                  std::optional<bool> pointsAtListener = std::nullopt);
void noteTurnedOff(RestoreMemory& memory, ProxyKind kind);

// A kind is the tool's while it turned the kind on and the desktop's
// programs use it at the address it was turned on at.
bool kindIsOurs(const ProxyModel& model, const RestoreMemory& memory, const KeyValues& current, ProxyKind kind);
bool anyKindIsOurs(const ProxyModel& model, const RestoreMemory& memory, const KeyValues& current);

// What putting the store back writes, key by key: a key still holding what
// the tool wrote last gets its original (none: reset to its default); a key
// the user has changed since keeps the user's value; a key the tool never
// wrote is not touched.
KeyValues restoringChange(const RestoreMemory& memory, const KeyValues& current);

// restoringChange as a store is given back: when the user has meanwhile put
// a proxy of their own into use (at an address neither the tool's nor the
// one they had there), the keys that decide whether the entries are used
// (the model's mode keys) keep their value, so the user's proxy stays in
// use. An address the user had but did not use, which the tool's mode put
// into use, is no such proxy: the mode they had comes back.
KeyValues givingBackChange(const ProxyModel& model, const RestoreMemory& memory, const KeyValues& current);

// What a run does first with the memory it found, so that it tells only
// what is still true: a kind turned on that is no longer ours, and that the
// tool did not point at another address of its own, is the user's (taken
// over, or given back to their own proxy); an entry
// whose key no longer holds what the tool wrote is the user's now and is
// dropped, though a memory stays while a kind is still ours. When every
// kind the tool had turned on is taken over (the user
// turned the proxy off, chose their own, or a crash cut a change short), the
// store is given back. So it is when the tool never turned a kind on and
// the run lists the services (`listing`): every user of the tool begins
// with a listing (the host's restore with the identifiers, the interface
// before it saves and points the services), none lists them between an
// address and its turning on, so an address the tool wrote is then one a
// run cut short left unused. With no entry left, or once given back, the
// memory is retired.
struct SettledMemory {
  std::optional<RestoreMemory> memory;  // none: retire it
  KeyValues givingBack;                 // written before the memory is retired
};
SettledMemory settleMemory(const ProxyModel& model, const RestoreMemory& memory, const KeyValues& current,
                           bool listing);

// The memory as the file holds it (JSON, one line), and back; none when the
// text is not a memory of `storeName`.
std::string restoreMemoryText(const RestoreMemory& memory, std::string_view storeName);
std::optional<RestoreMemory> parseRestoreMemory(std::string_view text, std::string_view storeName);

}  // namespace talven::desktop_networksetup
