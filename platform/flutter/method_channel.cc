#include "platform/flutter/method_channel.h"

namespace talven::platform::flutter {

void MethodResult::success(const EncodableValue& value) const { reply_(encodeSuccessEnvelope(value)); }

void MethodResult::error(const std::string& code, const std::optional<std::string>& message,
                         const EncodableValue& details) const {
  reply_(encodeErrorEnvelope(code, message, details));
}

void MethodResult::notImplemented() const { reply_(Bytes()); }

MethodChannel::MethodChannel(std::string name, BinaryMessenger& messenger)
    : name_(std::move(name)), messenger_(messenger) {}

void MethodChannel::setMethodCallHandler(MethodCallHandler handler) {
  if (!handler) {
    messenger_.setMessageHandler(name_, nullptr);
    return;
  }
  messenger_.setMessageHandler(name_, [handler = std::move(handler)](const Bytes& message, BinaryReply reply,
                                                          const std::shared_ptr<MessageSender>& sender) {
    auto call = decodeMethodCall(message);
    if (!call) {
      reply(Bytes());
      return;
    }
    handler(*call, MethodResult(std::move(reply), sender));
  });
}

}  // namespace talven::platform::flutter
