// Routes raw channel messages to the handler of their channel, on the main thread.
#pragma once

#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/flutter/message_sender.h"
#include "platform/flutter/standard_codec.h"

namespace talven::platform::flutter {

// The reply to one message, the one place that makes it once-only: every
// copy shares it, the first answer is delivered and later ones are ignored,
// even when copies race on several threads. When the last copy goes
// unanswered the empty reply ("not implemented") is delivered, so a caller
// never waits forever. Delivery runs on the thread that answers, or that
// drops the last copy. A moved-from reply answers nothing.
class BinaryReply {
 public:
  using Delivery = std::function<void(Bytes reply)>;

  // From any callable that takes the reply bytes, so that whoever starts a
  // message (the connection, a test) hands over its delivery as it is.
  template <typename Deliver>
    requires(!std::same_as<std::remove_cvref_t<Deliver>, BinaryReply> && std::invocable<Deliver&, Bytes>)
  BinaryReply(Deliver&& deliver) : BinaryReply(Delivery(std::forward<Deliver>(deliver)), 0) {}

  // Empty bytes mean "not implemented".
  void operator()(Bytes bytes) const;

 private:
  struct State;
  BinaryReply(Delivery delivery, int);
  std::shared_ptr<State> state_;
};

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
