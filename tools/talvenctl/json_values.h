// How talvenctl maps JSON to channel values and back.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/flutter/encodable_value.h"

namespace talven::talvenctl {

// True when arrays and objects in the JSON `text` nest more than `limit`
// deep. Looked at before parsing, so no deep input reaches a recursive step.
bool nestsDeeperThan(std::string_view text, int limit);

// Object to map with string keys, array to list, string, integer (32-bit
// when it fits, else 64-bit), any other number to a 64-bit float, true,
// false, null. An unsigned integer beyond the 64-bit signed range is such
// another number.
platform::flutter::EncodableValue encodableFromJson(const nlohmann::ordered_json& json);

// Typed lists become arrays (byte lists arrays of numbers); a map key that
// is not a string is written as its own JSON text. Floats that JSON cannot
// hold (NaN, infinities) become null.
nlohmann::ordered_json jsonFromEncodable(const platform::flutter::EncodableValue& value);

}  // namespace talven::talvenctl
