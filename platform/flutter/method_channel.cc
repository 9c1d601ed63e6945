#include "platform/flutter/method_channel.h"

#include <atomic>

namespace talven::platform::flutter {

// Shared by every copy of one MethodResult; the flag makes the first answer
// win even when copies race on several threads.
struct MethodResult::State {
  explicit State(BinaryReply reply) : reply(std::move(reply)) {}
  ~State() { send(Bytes()); }

  void send(Bytes bytes) {
    if (answered.exchange(true)) return;
    if (reply) reply(std::move(bytes));
  }

  BinaryReply reply;
  std::atomic<bool> answered{false};
};

MethodResult::MethodResult(BinaryReply reply) : state_(std::make_shared<State>(std::move(reply))) {}

// A moved-from result has no state and answers nothing.
void MethodResult::success(const EncodableValue& value) const {
  if (state_) state_->send(encodeSuccessEnvelope(value));
}

void MethodResult::error(const std::string& code, const std::optional<std::string>& message,
                         const EncodableValue& details) const {
  if (state_) state_->send(encodeErrorEnvelope(code, message, details));
}

void MethodResult::notImplemented() const {
  if (state_) state_->send(Bytes());
}

MethodChannel::MethodChannel(std::string name, BinaryMessenger& messenger)
    : name_(std::move(name)), messenger_(messenger) {}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
  if (!handler) {
    messenger_.setMessageHandler(name_, nullptr);
    return;
  }
  // The handler is kept by the messenger, so the channel object itself may go.
  messenger_.setMessageHandler(name_, [handler = std::move(handler)](const Bytes& message, BinaryReply reply) {
    auto call = decodeMethodCall(message);
    if (!call) {
      reply(Bytes());
      return;
    }
    handler(*call, MethodResult(std::move(reply)));
  });
}

}  // namespace talven::platform::flutter
