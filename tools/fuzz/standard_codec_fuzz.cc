// Feeds arbitrary bytes to every decoder of the standard codec. Whatever a
// decoder accepts must encode again to bytes that decode to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/flutter/standard_codec.h"

namespace {

using namespace talven::platform::flutter;
using talven::platform::Bytes;

void require(bool condition) {
  if (!condition) std::abort();
}

void checkValue(const Bytes& input) {
  const std::optional<EncodableValue> value = decodeValue(input);
  if (!value) return;
  const Bytes again = encodeValue(*value);
  const std::optional<EncodableValue> redecoded = decodeValue(again);
  require(redecoded && *redecoded == *value && encodeValue(*redecoded) == again);
}

void checkMethodCall(const Bytes& input) {
  const std::optional<MethodCall> call = decodeMethodCall(input);
  if (!call) return;
  const std::optional<MethodCall> redecoded = decodeMethodCall(encodeMethodCall(*call));
  require(redecoded && redecoded->method == call->method &&
          redecoded->arguments == call->arguments);
}

void checkEnvelope(const Bytes& input) {
  const std::optional<MethodReply> reply = decodeEnvelope(input);
  if (!reply) return;
  std::optional<std::string> message;
  if (!reply->errorMessage.isNull()) message = reply->errorMessage.as<std::string>();
  const Bytes again = reply->isError
                          ? encodeErrorEnvelope(reply->errorCode, message, reply->errorDetails)
                          : encodeSuccessEnvelope(reply->result);
  const std::optional<MethodReply> redecoded = decodeEnvelope(again);
  require(redecoded && redecoded->isError == reply->isError &&
          redecoded->result == reply->result && redecoded->errorCode == reply->errorCode &&
          redecoded->errorMessage == reply->errorMessage &&
          redecoded->errorDetails == reply->errorDetails);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so the address sanitizer sees any read past the end.
  const Bytes input(data, data + size);
  checkValue(input);
  checkMethodCall(input);
  checkEnvelope(input);
  return 0;
}
