#include "platform/flutter/binary_messenger.h"

#include <atomic>

namespace talven::platform::flutter {

struct BinaryReply::State {
  explicit State(Delivery delivery) : delivery(std::move(delivery)) {}
  ~State() { deliver(Bytes()); }

  void deliver(Bytes bytes) {
    if (answered.exchange(true)) return;
    if (delivery) delivery(std::move(bytes));
  }

  Delivery delivery;
  std::atomic<bool> answered{false};
};

BinaryReply::BinaryReply(Delivery delivery, int) : state_(std::make_shared<State>(std::move(delivery))) {}

void BinaryReply::operator()(Bytes bytes) const {
  if (state_) state_->deliver(std::move(bytes));
}

void BinaryMessenger::setMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  if (handler) {
    handlers_[channel] = std::make_shared<const BinaryMessageHandler>(std::move(handler));
  } else {
    handlers_.erase(channel);
  }
}

void BinaryMessenger::dispatch(const std::string& channel, const Bytes& message, BinaryReply reply,
                               const std::shared_ptr<MessageSender>& sender) const {
  const auto entry = handlers_.find(channel);
  if (entry == handlers_.end()) {
    reply(Bytes());
    return;
  }
  // Held for the call, so a handler that replaces or removes itself runs to
  // completion; sharing it spares a copy of the handler for every message.
  const auto handler = entry->second;
  (*handler)(message, std::move(reply), sender);
}

}  // namespace talven::platform::flutter
