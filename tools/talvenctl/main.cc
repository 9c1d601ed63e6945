// talvenctl: sends one call to the host's core-process channel over its
// socket and prints the reply as JSON.
#include <iostream>
#include <limits>
#include <variant>

#include "platform/flutter/channel_client.h"
#include "tools/talvenctl/exit_status.h"
#include "tools/talvenctl/method_call.h"
#include "tools/talvenctl/options.h"
#include "tools/talvenctl/print_reply.h"
#include "tools/talvenctl/send.h"

namespace {

using namespace talven::talvenctl;

// The token of a held transaction is ours as long as the connection is: the
// caller reads it from our output and ends the transaction by ending our input.
void holdUntilInputEnds() {
  std::cout.flush();
  std::cin.ignore(std::numeric_limits<std::streamsize>::max());
}

}  // namespace

int main(int argc, char** argv) {
  const auto parsed = parseOptions(argc, argv);
  if (const auto* status = std::get_if<int>(&parsed)) return *status;
  const auto& options = std::get<Options>(parsed);

  const auto call = buildMethodCall(options);
  if (const auto* status = std::get_if<int>(&call)) return *status;

  talven::platform::flutter::ChannelClient client;
  const auto reply = sendCall(options, std::get<talven::platform::flutter::MethodCall>(call), client);
  if (const auto* status = std::get_if<int>(&reply)) return *status;

  const int outcome = printReply(std::get<talven::platform::Bytes>(reply));
  if (outcome == kExitSuccess && options.holdTransaction) holdUntilInputEnds();
  return outcome;
}
