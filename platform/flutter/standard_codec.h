// The binary "standard" message and method codec.
//
// Decoding treats its input as hostile: every failure is an empty result,
// never a crash, an over-read or an allocation sized by an unchecked count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/bytes.h"
#include "platform/flutter/encodable_value.h"

namespace talven::platform::flutter {

struct MethodCall {
  std::string method;
  EncodableValue arguments;
};

// A decoded reply envelope: a success value, or an error's three values.
struct MethodReply {
  bool isError = false;
  EncodableValue result;         // success
  std::string errorCode;         // error
  EncodableValue errorMessage;   // error: a string or null
  EncodableValue errorDetails;   // error
};

// Deepest nesting of lists and maps that a decoder accepts.
inline constexpr int kMaximumDecodingDepth = 64;

// An integer is written in the width it holds, so a value survives a round
// trip unchanged; EncodableValue::fromInteger picks 32 bits where they fit.
// A decoded 64-bit integer stays 64-bit even when it would fit in 32.
Bytes encodeValue(const EncodableValue& value);
std::optional<EncodableValue> decodeValue(const Bytes& bytes);  // the whole input, one value

Bytes encodeMethodCall(const MethodCall& call);
// A string name and one value of arguments, with nothing after them.
std::optional<MethodCall> decodeMethodCall(const Bytes& bytes);

Bytes encodeSuccessEnvelope(const EncodableValue& result);
Bytes encodeErrorEnvelope(const std::string& code, const std::optional<std::string>& message,
                          const EncodableValue& details);
// An empty input is "not implemented" and decodes to nothing, like any
// malformed envelope; callers test for emptiness first. Bytes left after the
// envelope's values make it malformed; an error's optional fourth value, a
// stack trace (string or null), is accepted and dropped.
std::optional<MethodReply> decodeEnvelope(const Bytes& bytes);

}  // namespace talven::platform::flutter
