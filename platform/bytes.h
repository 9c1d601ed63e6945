#pragma once

#include <cstdint>
#include <vector>

namespace talven::platform {

using Bytes = std::vector<std::uint8_t>;

}  // namespace talven::platform
