#include "tools/talvenctl/print_reply.h"

#include <iostream>
#include <string>

#include "platform/flutter/standard_codec.h"
#include "tools/talvenctl/exit_status.h"
#include "tools/talvenctl/json_values.h"

namespace talven::talvenctl {
namespace {

using Json = nlohmann::ordered_json;

std::string printable(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

int printReply(const platform::Bytes& reply) {
  if (reply.empty()) return kExitNotImplemented;
  const auto envelope = platform::flutter::decodeEnvelope(reply);
  if (!envelope) {
    std::cerr << "talvenctl: the host's reply could not be decoded\n";
    return kExitMalformedReply;
  }
  if (!envelope->isError) {
    std::cout << printable(jsonFromEncodable(envelope->result)) << '\n';
    return kExitSuccess;
  }
  Json error = Json::object();
  error["code"] = envelope->errorCode;
  error["message"] = jsonFromEncodable(envelope->errorMessage);
  error["details"] = jsonFromEncodable(envelope->errorDetails);
  std::cout << printable(error) << '\n';
  return kExitErrorReply;
}

}  // namespace talven::talvenctl
