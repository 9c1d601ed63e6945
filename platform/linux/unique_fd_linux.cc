#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"

namespace talven::platform {

void UniqueFd::reset(int descriptor) {
  if (descriptor_ >= 0) {
    const int savedErrno = errno;
    ::close(descriptor_);  // never retried: Linux releases the descriptor even on EINTR
    errno = savedErrno;
  }
  descriptor_ = descriptor;
}

}  // namespace talven::platform
