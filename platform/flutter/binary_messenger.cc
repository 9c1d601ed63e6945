#include "platform/flutter/binary_messenger.h"

namespace talven::platform::flutter {

void BinaryMessenger::setMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  if (handler) {
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

void BinaryMessenger::dispatch(const std::string& channel, const Bytes& message, BinaryReply reply) const {
  const auto entry = handlers_.find(channel);
  if (entry == handlers_.end()) {
    reply(Bytes());
    return;
  }
  // A copy, so a handler that replaces or removes itself runs to completion.
  const BinaryMessageHandler handler = entry->second;
  handler(message, std::move(reply));
}

}  // namespace talven::platform::flutter
