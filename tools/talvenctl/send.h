// Sending talvenctl's one call to the host.
#pragma once

#include <variant>

#include "platform/bytes.h"
#include "platform/flutter/channel_client.h"
#include "platform/flutter/standard_codec.h"
#include "tools/talvenctl/options.h"

namespace talven::talvenctl {

// Sends `call` on `client`, which stays connected afterwards, and returns the
// reply's bytes (empty for "not implemented"), or the exit status once the
// reason is printed: unreachable, or usage for a call too large to send.
std::variant<platform::Bytes, int> sendCall(const Options& options, const platform::flutter::MethodCall& call,
                                            platform::flutter::ChannelClient& client);

}  // namespace talven::talvenctl
