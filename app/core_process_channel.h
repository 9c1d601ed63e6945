// The core-process channel: its vocabulary, argument rules and error replies.
#pragma once

#include "platform/flutter/method_channel.h"

namespace talven::app {

inline constexpr const char kCoreProcessChannelName[] = "talven/core_process";

// Main thread. Validates the call, hands its work to the delegate's
// operation queue and replies on the main thread. Keeps nothing between calls.
void handleCoreProcessMethodCall(const platform::flutter::MethodCall& call, platform::flutter::MethodResult result);

}  // namespace talven::app
