#include <fcntl.h>
#include <unistd.h>

#include <string_view>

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

// The kernel's identifier of this boot, without its dashes. /proc reports no
// size, so it is read up to a bound; none when it is not the usual 36 bytes.
std::optional<std::string> readBootIdentifier() {
  const UniqueFd opened(retryOnInterrupt([] { return ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC); }));
  if (!opened) return std::nullopt;
  char bytes[64];
  const ssize_t length = retryOnInterrupt([&] { return ::read(opened.get(), bytes, sizeof bytes); });
  if (length <= 0) return std::nullopt;
  std::string identifier;
  for (const char c : std::string_view(bytes, static_cast<std::size_t>(length))) {
    if (c != '-') identifier += c;
  }
  return identifier;
}

}  // namespace

std::optional<std::string> localMachineTag() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (const auto identifier = readSystemFile(path)) {
      if (auto tag = machineTagOf(*identifier)) return tag;
    }
  }
  // A system without a machine identifier (a bare container) still has the
  // kernel's boot identifier: every host that can be alive beside this one
  // on this machine shares it, and another machine's differs.
  if (const auto identifier = readBootIdentifier()) return machineTagOf(*identifier);
  return std::nullopt;
}

}  // namespace talven::platform
