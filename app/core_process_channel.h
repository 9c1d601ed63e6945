// The core-process channel: its vocabulary, argument rules and error replies.
#pragma once

#include "channel/core_process_methods.h"
#include "platform/flutter/method_channel.h"

namespace talven::app {

using channel::kCoreProcessChannelName;

// Main thread. Validates the call, hands its work to the delegate's
// operation queue and replies on the main thread. Keeps nothing between calls.
void handleCoreProcessMethodCall(const platform::flutter::MethodCall& call, platform::flutter::MethodResult result);

}  // namespace talven::app
