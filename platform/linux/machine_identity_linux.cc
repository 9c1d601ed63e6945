#include <fcntl.h>

#include "platform/file_system.h"
#include "platform/machine_identity.h"
#include "platform/posix_call.h"

namespace talven::platform {

namespace {

// A small regular file of the machine, read whole; none when it is anything else.
std::optional<std::string> readSystemFile(const char* path) {
  // /etc/machine-id may be a link into /run on a read-only root: the
  // system's own link is followed, as every reader of it does.
  const UniqueFd opened(retryOnInterrupt([&] { return ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); }));
  if (!opened) return std::nullopt;
  const auto status = statusOfDescriptor(opened.get());
  if (!status || !status->isRegularFile() || status->size <= 0 || status->size > 64) return std::nullopt;
  const auto bytes = readExactlyThenEnd(opened.get(), static_cast<std::size_t>(status->size));
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

}  // namespace

std::optional<std::string> localMachineTag() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (const auto identifier = readSystemFile(path)) {
      if (auto tag = machineTagOf(*identifier)) return tag;
    }
  }
  return std::nullopt;
}

}  // namespace talven::platform
