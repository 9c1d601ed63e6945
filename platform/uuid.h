#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace talven::platform {

using UuidBytes = std::array<std::uint8_t, 16>;

// `bytes` marked as a UUID of `version` (its high four bits of byte 6) in the
// standard variant (the two high bits of byte 8), as 36 upper-case
// hexadecimal characters in 8-4-4-4-12.
std::string uuidText(UuidBytes bytes, std::uint8_t version);

// A fresh random UUID (version 4) in uuidText's form.
std::string makeUuidString();

}  // namespace talven::platform
