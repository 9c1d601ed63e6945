// The integer a JSON integer holds, for every JSON flavour the host reads.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>

namespace talven::proxy {

// The value of a JSON integer, signed or unsigned, that a 64-bit signed
// integer can hold; none for an unsigned one above that range and for
// anything that is not an integer (a float, a boolean, a string).
template <typename Json>
std::optional<std::int64_t> jsonInteger(const Json& value) {
  if (value.is_number_unsigned()) {
    const auto unsignedValue = value.template get<std::uint64_t>();
    if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(unsignedValue);
  }
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return std::nullopt;
}

}  // namespace talven::proxy
