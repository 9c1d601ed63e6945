#include <sys/file.h>

#include <cerrno>

#include "platform/file_lock.h"
#include "platform/posix_call.h"

namespace talven::platform {

SystemResult tryLockExclusively(int descriptor) {
  if (retryOnInterrupt([&] { return ::flock(descriptor, LOCK_EX | LOCK_NB); }) == 0) return SystemResult::success();
  return SystemResult::failure(errno);
}

SystemResult lockExclusively(int descriptor) {
  if (retryOnInterrupt([&] { return ::flock(descriptor, LOCK_EX); }) == 0) return SystemResult::success();
  return SystemResult::failure(errno);
}

void unlock(int descriptor) { ::flock(descriptor, LOCK_UN); }

}  // namespace talven::platform
