// Routes raw channel messages to the handler of their channel, on the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/flutter/message_sender.h"
#include "platform/flutter/standard_codec.h"

namespace talven::platform::flutter {

// Called exactly once with the reply bytes; empty bytes mean "not implemented".
using BinaryReply = std::function<void(Bytes reply)>;
// `sender` is the connection the message came in on; null for a message
// from inside the process.
using BinaryMessageHandler =
    std::function<void(const Bytes& message, BinaryReply reply, const std::shared_ptr<MessageSender>& sender)>;

class BinaryMessenger {
 public:
  // Replaces the channel's handler; a null handler stops serving it.
  void setMessageHandler(const std::string& channel, BinaryMessageHandler handler);
  // Main thread. A channel that nothing serves gets the empty reply. The
  // handler is held while it runs, so it may replace or remove itself.
  void dispatch(const std::string& channel, const Bytes& message, BinaryReply reply,
                const std::shared_ptr<MessageSender>& sender = nullptr) const;

 private:
  std::map<std::string, std::shared_ptr<const BinaryMessageHandler>, std::less<>> handlers_;
};

}  // namespace talven::platform::flutter
