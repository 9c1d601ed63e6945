#pragma once

#include <map>
#include <optional>
#include <string>

namespace talven::platform {

// The process's own environment as a map.
std::map<std::string, std::string> currentEnvironment();
// The variable's value, removed from the process environment; none when it
// was not set. Not safe while another thread reads the environment.
std::optional<std::string> takeEnvironmentVariable(const std::string& name);

}  // namespace talven::platform
