// Advisory whole-file locks, which the system drops when the descriptor
// closes or the process ends, so a crashed holder never blocks the next one.
#pragma once

#include "platform/error_or.h"

namespace talven::platform {

// flock(LOCK_EX | LOCK_NB): never waits. Success when this descriptor now
// holds it; EWOULDBLOCK when another holds it.
SystemResult tryLockExclusively(int descriptor);
// flock(LOCK_EX): waits until this descriptor holds it.
SystemResult lockExclusively(int descriptor);
void unlock(int descriptor);

}  // namespace talven::platform
