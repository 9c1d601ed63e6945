#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

#include "platform/environment.h"

extern char** environ;

namespace talven::platform {

std::map<std::string, std::string> currentEnvironment() {
  std::map<std::string, std::string> environment;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string::npos) continue;
    environment.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return environment;
}

std::optional<std::string> takeEnvironmentVariable(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  std::string taken(value);
  ::unsetenv(name.c_str());
  return taken;
}

}  // namespace talven::platform
