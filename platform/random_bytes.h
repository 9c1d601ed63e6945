#pragma once

#include <cstdint>
#include <span>

namespace talven::platform {

// Fills `bytes` from the system's cryptographic generator. Aborts when the
// system gives none: no randomness means no safe token or temporary name.
void fillWithRandomBytes(std::span<std::uint8_t> bytes);

}  // namespace talven::platform
