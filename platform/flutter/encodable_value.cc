#include "platform/flutter/encodable_value.h"

#include <algorithm>
#include <limits>

namespace talven::platform::flutter {

namespace {

// Arithmetic comparison of floats is not a strict weak order once NaN is in
// play, and a map keyed by such values would be undefined behaviour.
template <typename Float>
std::strong_ordering compareFloats(const std::vector<Float>& left,
                                   const std::vector<Float>& right) {
  return std::lexicographical_compare_three_way(
      left.begin(), left.end(), right.begin(), right.end(),
      [](Float a, Float b) { return std::strong_order(a, b); });
}

template <typename T>
std::strong_ordering compareSameType(const T& left, const T& right) {
  if constexpr (std::is_same_v<T, std::monostate>) {
    return std::strong_ordering::equal;
  } else if constexpr (std::is_same_v<T, double>) {
    return std::strong_order(left, right);
  } else if constexpr (std::is_same_v<T, std::vector<double>> ||
                       std::is_same_v<T, std::vector<float>>) {
    return compareFloats(left, right);
  } else if constexpr (std::is_same_v<T, EncodableMap>) {
    return std::lexicographical_compare_three_way(
        left.begin(), left.end(), right.begin(), right.end(),
        [](const auto& a, const auto& b) {
          if (auto order = a.first <=> b.first; order != 0) return order;
          return a.second <=> b.second;
        });
  } else if constexpr (std::is_same_v<T, EncodableList>) {
    return std::lexicographical_compare_three_way(left.begin(), left.end(), right.begin(),
                                                  right.end());
  } else {
    return left <=> right;
  }
}

}  // namespace

EncodableValue EncodableValue::fromInteger(std::int64_t value) {
  if (value >= std::numeric_limits<std::int32_t>::min() &&
      value <= std::numeric_limits<std::int32_t>::max()) {
    return EncodableValue(static_cast<std::int32_t>(value));
  }
  return EncodableValue(value);
}

std::strong_ordering operator<=>(const EncodableValue& left, const EncodableValue& right) {
  if (left.index() != right.index()) return left.index() <=> right.index();
  return std::visit(
      [&right](const auto& leftValue) {
        using T = std::decay_t<decltype(leftValue)>;
        return compareSameType(leftValue, std::get<T>(right));
      },
      static_cast<const EncodableVariant&>(left));
}

bool operator==(const EncodableValue& left, const EncodableValue& right) {
  return (left <=> right) == 0;
}

}  // namespace talven::platform::flutter
