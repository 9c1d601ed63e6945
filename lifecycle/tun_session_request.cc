#include "lifecycle/tun_session_request.h"

#include "platform/directories.h"
#include "platform/file_system.h"
#include "platform/path.h"
#include "proxy/proxy_state_file.h"

namespace talven::lifecycle {

std::vector<std::string> tunRequestPaths(const std::string& base) {
  std::vector<std::string> requests;
  for (const auto& directory : proxy::talvenDirectoryCandidates(base, platform::bundleIdentifier())) {
    requests.push_back(platform::appendPathComponent(directory, kTunSessionRequestName));
  }
  return requests;
}

bool hasTunSessionRequest() {
  const auto applicationSupport = platform::applicationSupportDirectory();
  if (!applicationSupport) return false;
  for (const auto& request : tunRequestPaths(*applicationSupport)) {
    if (platform::pathEntryExists(request)) return true;
  }
  return false;
}

}  // namespace talven::lifecycle
