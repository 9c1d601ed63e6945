#include "tools/talvenctl/json_values.h"

#include <cmath>
#include <type_traits>

#include "proxy/json_integer.h"

namespace talven::talvenctl {

using platform::flutter::EncodableList;
using platform::flutter::EncodableMap;
using platform::flutter::EncodableValue;

bool nestsDeeperThan(std::string_view text, int limit) {
  int depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

EncodableValue encodableFromJson(const nlohmann::ordered_json& json) {
  switch (json.type()) {
    case nlohmann::ordered_json::value_t::object: {
      EncodableMap map;
      for (const auto& [key, value] : json.items()) map[EncodableValue(key)] = encodableFromJson(value);
      return EncodableValue(std::move(map));
    }
    case nlohmann::ordered_json::value_t::array: {
      EncodableList list;
      list.reserve(json.size());
      for (const auto& element : json) list.push_back(encodableFromJson(element));
      return EncodableValue(std::move(list));
    }
    case nlohmann::ordered_json::value_t::string:
      return EncodableValue(json.get<std::string>());
    case nlohmann::ordered_json::value_t::boolean:
      return EncodableValue(json.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer:
    case nlohmann::ordered_json::value_t::number_unsigned: {
      // Beyond the signed range the codec has only a double to carry it.
      if (const auto integer = proxy::jsonInteger(json)) return EncodableValue::fromInteger(*integer);
      return EncodableValue(static_cast<double>(json.get<std::uint64_t>()));
    }
    case nlohmann::ordered_json::value_t::number_float:
      return EncodableValue(json.get<double>());
    default:
      return EncodableValue();
  }
}

namespace {

nlohmann::ordered_json jsonFromDouble(double value) {
  if (!std::isfinite(value)) return nullptr;
  return value;
}

template <typename Element>
nlohmann::ordered_json jsonArray(const std::vector<Element>& elements) {
  auto array = nlohmann::ordered_json::array();
  for (const auto element : elements) {
    if constexpr (std::is_floating_point_v<Element>) {
      array.push_back(jsonFromDouble(element));
    } else {
      array.push_back(element);
    }
  }
  return array;
}

}  // namespace

nlohmann::ordered_json jsonFromEncodable(const EncodableValue& value) {
  return std::visit(
      [](const auto& held) -> nlohmann::ordered_json {
        using T = std::decay_t<decltype(held)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          return jsonFromDouble(held);
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int32_t> ||
                             std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>) {
          return held;
        } else if constexpr (std::is_same_v<T, EncodableList>) {
          auto array = nlohmann::ordered_json::array();
          for (const auto& element : held) array.push_back(jsonFromEncodable(element));
          return array;
        } else if constexpr (std::is_same_v<T, EncodableMap>) {
          auto object = nlohmann::ordered_json::object();
          for (const auto& [key, element] : held) {
            const auto* text = key.template getIf<std::string>();
            object[text != nullptr ? *text : jsonFromEncodable(key).dump()] = jsonFromEncodable(element);
          }
          return object;
        } else {
          return jsonArray(held);
        }
      },
      static_cast<const platform::flutter::EncodableVariant&>(value));
}

}  // namespace talven::talvenctl
