#include "platform/flutter/single_reply.h"

#include <atomic>

namespace talven::platform::flutter {

struct SingleReply::State {
  explicit State(BinaryReply reply) : reply(std::move(reply)) {}
  ~State() { send(Bytes()); }

  void send(Bytes bytes) {
    if (answered.exchange(true)) return;
    if (reply) reply(std::move(bytes));
  }

  BinaryReply reply;
  std::atomic<bool> answered{false};
};

SingleReply::SingleReply(BinaryReply reply) : state_(std::make_shared<State>(std::move(reply))) {}

void SingleReply::send(Bytes bytes) const {
  if (state_) state_->send(std::move(bytes));
}

}  // namespace talven::platform::flutter
