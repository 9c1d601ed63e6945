#include <sys/random.h>

#include <cstdlib>

#include "platform/posix_call.h"
#include "platform/random_bytes.h"

namespace talven::platform {

// getrandom: the kernel's generator, without the several system calls a
// general UUID library makes each time.
void fillWithRandomBytes(std::span<std::uint8_t> bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t count =
        retryOnInterrupt([&] { return ::getrandom(bytes.data() + filled, bytes.size() - filled, 0); });
    if (count < 0) std::abort();
    filled += static_cast<std::size_t>(count);
  }
}

}  // namespace talven::platform
