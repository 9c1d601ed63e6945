#include "tools/desktop_networksetup/service_identifier.h"

#include <pwd.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <vector>

namespace talven::desktop_networksetup {

namespace {

// The name space of these identifiers; fixed forever, since changing it
// would change every identifier already saved in a snapshot.
constexpr UuidBytes kStoreServiceSpace = {0xf9, 0x21, 0x09, 0xf2, 0x0a, 0x47, 0x4b, 0x37,
                                          0xa8, 0x11, 0xf5, 0x50, 0x53, 0x63, 0x37, 0x5b};

}  // namespace

std::string nameBasedUuid(const UuidBytes& space, std::string_view name) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA1);
  g_checksum_update(checksum, space.data(), space.size());
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(name.data()), static_cast<gssize>(name.size()));
  std::uint8_t digest[20];
  gsize length = sizeof digest;
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);

  UuidBytes bytes;
  std::copy_n(digest, bytes.size(), bytes.begin());
  return platform::uuidText(bytes, 5);
}

std::string storeServiceIdentifier(std::string_view storeName, std::string_view loginName) {
  // The store's name never holds a "/", so no two pairs give the same text.
  return nameBasedUuid(kStoreServiceSpace, std::string(storeName) + "/" + std::string(loginName));
}

std::string effectiveUserLoginName() {
  const uid_t user = ::geteuid();
  long bufferSize = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(bufferSize > 0 ? static_cast<std::size_t>(bufferSize) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_name != nullptr && found->pw_name[0] != '\0') {
    return found->pw_name;
  }
  // Appended rather than "#" + text: GCC 12 warns (-Wrestrict) of an overlap
  // it imagines in the inlined insert.
  std::string number = "#";
  number += std::to_string(user);
  return number;
}

std::string currentUserStoreServiceIdentifier(std::string_view storeName) {
  return storeServiceIdentifier(storeName, effectiveUserLoginName());
}

}  // namespace talven::desktop_networksetup
