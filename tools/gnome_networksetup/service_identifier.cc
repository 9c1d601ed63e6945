/*
 * Derives a UUID that stays the same for one machine and user by hashing the machine identifier
 * and user number under a fixed name space. The candidate paths from machineIdentifierFiles go to
 * readMachineIdentifier, which takes the first file whose contents pass validation; that text and
 * a uid then go to desktopProxyServiceIdentifier. Nothing is saved here, so the result depends on
 * those inputs alone.
 */
#include "tools/gnome_networksetup/service_identifier.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace talven::gnome_networksetup {

namespace {

// The name space of this tool's identifiers; fixed forever, since changing it
// would change every identifier already saved in a snapshot.
constexpr UuidBytes kDesktopProxyServiceSpace = {0xf9, 0x21, 0x09, 0xf2, 0x0a, 0x47, 0x4b, 0x37,
                                                 0xa8, 0x11, 0xf5, 0x50, 0x53, 0x63, 0x37, 0x5b};

// Tests point the tool at machine identifier files of their own.
constexpr const char kMachineIdentifierFilesVariable[] = "TALVEN_GNOME_NETWORKSETUP_MACHINE_ID_FILES";

constexpr std::size_t kMachineIdentifierLength = 32;
constexpr std::size_t kMaximumMachineIdentifierFileBytes = 4096;

}  // namespace

std::string nameBasedUuid(const UuidBytes& space, std::string_view name) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(checksum, space.data(), space.size());
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(name.data()), static_cast<gssize>(name.size()));
  std::uint8_t digest[20];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);

  // Only the first 16 of the 20 digest bytes are printed. Byte 6 gets the version 5 in its high
  // four bits and byte 8 the variant in its top two, so 0xff becomes 0x5f and 0xbf.
  digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0f) | 0x50);
  digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3f) | 0x80);
  std::string text;
  for (std::size_t index = 0; index < 16; ++index) {
    if (index == 4 || index == 6 || index == 8 || index == 10) text += '-';
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02X", digest[index]);
    text += pair;
  }
  return text;
}

std::string desktopProxyServiceIdentifier(std::string_view machineIdentifier, uid_t user) {
  return nameBasedUuid(kDesktopProxyServiceSpace, std::string(machineIdentifier) + "/" + std::to_string(user));
}

std::optional<std::string> machineIdentifierFromFileContents(std::string_view contents) {
  // One line feed is dropped, no more: a file ending in "\r\n" still has 33 characters and is
  // refused.
  if (!contents.empty() && contents.back() == '\n') contents.remove_suffix(1);
  if (contents.size() != kMachineIdentifierLength) return std::nullopt;
  for (const char character : contents) {
    const bool hexadecimal = (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f');
    if (!hexadecimal) return std::nullopt;
  }
  return std::string(contents);
}

std::vector<std::string> machineIdentifierFiles() {
  const char* configured = std::getenv(kMachineIdentifierFilesVariable);
  // Unset means the system's paths; set but empty means no files at all, so no identifier is
  // found.
  if (configured == nullptr) return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  std::vector<std::string> files;
  std::string_view rest = configured;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view file = rest.substr(0, colon);
    if (!file.empty()) files.emplace_back(file);
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // not end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return files;
}

std::optional<std::string> readMachineIdentifier(const std::vector<std::string>& files) {
  for (const auto& file : files) {
    std::ifstream stream(file, std::ios::binary);
    if (!stream) continue;
    std::string contents(kMaximumMachineIdentifierFileBytes + 1, '\0');
    stream.read(contents.data(), static_cast<std::streamsize>(contents.size()));
    // A file shorter than the buffer puts the stream in a failed state, yet gcount still holds the
    // bytes that arrived.
    contents.resize(static_cast<std::size_t>(stream.gcount()));
    if (auto identifier = machineIdentifierFromFileContents(contents)) return identifier;
  }
  return std::nullopt;
}

}  // namespace talven::gnome_networksetup
