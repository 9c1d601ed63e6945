#include "tools/talvenctl/send.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <string>

#include "channel/core_process_socket.h"
#include "platform/duration.h"
#include "platform/flutter/channel_frame.h"
#include "tools/talvenctl/exit_status.h"

namespace talven::talvenctl {
namespace {

std::optional<std::string> socketPath(const Options& options) {
  if (!options.socketPath.empty()) return options.socketPath;
  return channel::coreProcessSocketPath();
}

}  // namespace

std::variant<platform::Bytes, int> sendCall(const Options& options, const platform::flutter::MethodCall& call,
                                            platform::flutter::ChannelClient& client) {
  const auto path = socketPath(options);
  if (!path) {
    std::cerr << "talvenctl: there is no per-user temporary directory, so the host cannot be reached\n";
    return kExitUnreachable;
  }
  const auto deadline = platform::deadlineAfter(options.timeout);
  const auto message = platform::flutter::encodeMethodCall(call);
  if (!platform::flutter::encodeRequestFrame(0, options.channel, message)) {
    std::cerr << "talvenctl: the call is too large to send\n";
    return kExitUsage;
  }
  if (!client.connect(*path, deadline)) {
    std::cerr << "talvenctl: " << client.failure() << '\n';
    return kExitUnreachable;
  }
  auto reply = client.call(options.channel, message, deadline);
  if (!reply) {
    std::cerr << "talvenctl: " << client.failure() << '\n';
    return kExitUnreachable;
  }
  return std::move(*reply);
}

}  // namespace talven::talvenctl
