// Advisory whole-file locks, which the system drops when the descriptor
// closes or the process ends, so a crashed holder never blocks the next one.
#pragma once

namespace talven::platform {

// flock(LOCK_EX | LOCK_NB): never waits. True when this descriptor now holds it.
bool tryLockExclusively(int descriptor);
void unlock(int descriptor);

}  // namespace talven::platform
