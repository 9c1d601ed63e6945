// A named channel that decodes method calls and encodes their replies.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/flutter/binary_messenger.h"

namespace talven::platform::flutter {

// The reply to one method call, encoded. Copies share the message's one
// BinaryReply, which makes it once-only: the first of success, error or
// notImplemented is sent and later ones are ignored, and a call whose every
// copy is dropped unanswered is answered "not implemented". Answer on the
// main thread.
class MethodResult {
 public:
  explicit MethodResult(BinaryReply reply, std::shared_ptr<MessageSender> sender = nullptr)
      : reply_(std::move(reply)), sender_(std::move(sender)) {}

  void success(const EncodableValue& value = EncodableValue()) const;
  void error(const std::string& code, const std::optional<std::string>& message = std::nullopt,
             const EncodableValue& details = EncodableValue()) const;
  void notImplemented() const;
  // The connection the call came in on, which the reply goes back to; null
  // for a call from inside the process.
  const std::shared_ptr<MessageSender>& sender() const { return sender_; }

 private:
  BinaryReply reply_;
  std::shared_ptr<MessageSender> sender_;
};

using MethodCallHandler = std::function<void(const MethodCall& call, MethodResult result)>;

class MethodChannel {
 public:
  // The standard method codec is the only codec.
  MethodChannel(std::string name, BinaryMessenger& messenger);
  // Installs the handler in the messenger, which keeps it after this object
  // has gone; a null handler stops serving the channel. A message that is
  // not a valid method call gets the empty reply and never reaches it.
  void setMethodCallHandler(MethodCallHandler handler);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  BinaryMessenger& messenger_;
};

}  // namespace talven::platform::flutter
