#include "platform/machine_identity.h"

#include <cstdint>

#include "platform/build_settings.h"

namespace talven::platform {

std::optional<std::string> machineTagOf(std::string_view identifier) {
  if (!identifier.empty() && identifier.back() == '\n') identifier.remove_suffix(1);
  if (identifier.size() != 32) return std::nullopt;
  for (const char c : identifier) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return std::nullopt;
  }
  // FNV-1a over the application's identifier and the machine's: enough to
  // tell the machines of one home apart, and not the identifier.
  std::uint64_t hash = 14695981039346656037ull;
  const auto mix = [&hash](std::string_view bytes) {
    for (const char c : bytes) {
      const char lower = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
      hash = (hash ^ static_cast<unsigned char>(lower)) * 1099511628211ull;
    }
  };
  mix(kApplicationIdentifier);
  mix(":");
  mix(identifier);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string tag(16, '0');
  for (int index = 15; index >= 0; --index, hash >>= 4) tag[static_cast<std::size_t>(index)] = kDigits[hash & 0xf];
  return tag;
}

}  // namespace talven::platform
