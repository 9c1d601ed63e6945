#include <sys/file.h>

#include "platform/file_lock.h"
#include "platform/posix_call.h"

namespace talven::platform {

bool tryLockExclusively(int descriptor) {
  return retryOnInterrupt([&] { return ::flock(descriptor, LOCK_EX | LOCK_NB); }) == 0;
}

void unlock(int descriptor) { ::flock(descriptor, LOCK_UN); }

}  // namespace talven::platform
