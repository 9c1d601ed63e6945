#pragma once

#include <memory>

#include "platform/flutter/binary_messenger.h"

namespace talven::platform::flutter {

// The reply to one message, shared by every copy: the first answer is sent
// and later ones are ignored, even when copies race on several threads. When
// the last copy goes unanswered the empty reply is sent, so a caller never
// waits forever. The reply callable runs on the thread that answers, or that
// drops the last copy. A moved-from reply answers nothing.
class SingleReply {
 public:
  explicit SingleReply(BinaryReply reply);

  void send(Bytes bytes) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace talven::platform::flutter
