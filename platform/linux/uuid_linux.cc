#include <sys/random.h>

#include <cstdint>
#include <cstdlib>

#include "platform/posix_call.h"
#include "platform/uuid.h"

namespace talven::platform {

// A version 4 UUID from one getrandom call: the kernel's generator, without
// the several system calls a general UUID library makes each time.
std::string makeUuidString() {
  std::uint8_t bytes[16];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t count =
        retryOnInterrupt([&] { return ::getrandom(bytes + filled, sizeof bytes - filled, 0); });
    if (count < 0) std::abort();  // no randomness means no safe token or temporary name
    filled += static_cast<std::size_t>(count);
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace talven::platform
