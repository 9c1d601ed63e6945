#pragma once

#include <string>

namespace talven::platform {

// A fresh random UUID as 36 upper-case hexadecimal characters in 8-4-4-4-12.
std::string makeUuidString();

}  // namespace talven::platform
