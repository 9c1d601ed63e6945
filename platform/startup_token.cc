#include "platform/startup_token.h"

#include <algorithm>

#include "platform/environment.h"

namespace talven::platform {

bool isAcceptableStartupToken(std::string_view token) {
  return !token.empty() && token.size() <= kMaximumStartupTokenLength &&
         std::all_of(token.begin(), token.end(), [](char byte) { return byte >= 0x20 && byte <= 0x7e; });
}

std::optional<std::string> takeLaunchStartupToken() {
  std::optional<std::string> chosen;
  for (const char* name : {"DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN"}) {
    auto token = takeEnvironmentVariable(name);
    if (!chosen && token && !token->empty()) chosen = std::move(token);
  }
  if (!chosen || !isAcceptableStartupToken(*chosen)) return std::nullopt;
  return chosen;
}

}  // namespace talven::platform
