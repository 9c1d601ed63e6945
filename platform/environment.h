#pragma once

#include <map>
#include <string>

namespace talven::platform {

// The process's own environment as a map.
std::map<std::string, std::string> currentEnvironment();

}  // namespace talven::platform
