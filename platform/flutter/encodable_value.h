// The values that travel over a method channel in the standard codec.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace talven::platform::flutter {

class EncodableValue;
using EncodableList = std::vector<EncodableValue>;
using EncodableMap = std::map<EncodableValue, EncodableValue>;

using EncodableVariant =
    std::variant<std::monostate, bool, std::int32_t, std::int64_t, double, std::string,
                 std::vector<std::uint8_t>, std::vector<std::int32_t>, std::vector<std::int64_t>,
                 std::vector<double>, EncodableList, EncodableMap, std::vector<float>>;

// A null, Boolean, integer, float, string, typed list, list or map. Ordered
// so that it can key a map; a 32-bit and a 64-bit integer of the same value
// are different values. Floats order and compare by their IEEE total order
// rather than by arithmetic: a NaN equals itself and -0.0 differs from 0.0,
// so a decoded map with NaN keys still has a consistent order and every
// decoded value equals its own re-decoding.
class EncodableValue : public EncodableVariant {
 public:
  using EncodableVariant::EncodableVariant;
  EncodableValue() = default;
  EncodableValue(const char* text) : EncodableVariant(std::string(text)) {}

  bool isNull() const { return std::holds_alternative<std::monostate>(*this); }
  template <typename T>
  bool holds() const { return std::holds_alternative<T>(*this); }
  template <typename T>
  const T& as() const { return std::get<T>(*this); }
  template <typename T>
  const T* getIf() const { return std::get_if<T>(this); }

  // The value of an integer of either width.
  bool isInteger() const { return holds<std::int32_t>() || holds<std::int64_t>(); }
  std::int64_t integerValue() const {
    return holds<std::int32_t>() ? as<std::int32_t>() : as<std::int64_t>();
  }
  // Integers are written as 32-bit values when they fit, as the codec does.
  static EncodableValue fromInteger(std::int64_t value);

  friend std::strong_ordering operator<=>(const EncodableValue& left,
                                          const EncodableValue& right);
  friend bool operator==(const EncodableValue& left, const EncodableValue& right);
};

}  // namespace talven::platform::flutter
