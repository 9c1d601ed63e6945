#pragma once

#include <string_view>

namespace talven::platform {

// True when `bytes` is well-formed UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF, no sequence cut short at the end.
bool isValidUtf8(std::string_view bytes);

}  // namespace talven::platform
