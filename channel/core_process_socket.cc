#include "channel/core_process_socket.h"

#include "platform/directories.h"
#include "platform/file_system.h"

namespace talven::channel {

std::optional<std::string> coreProcessSocketPath() {
  const auto directory = platform::userTemporaryDirectory();
  if (!directory) return std::nullopt;
  return platform::appendPathComponent(*directory, kCoreProcessSocketName);
}

}  // namespace talven::channel
