#include "platform/flutter/message_sender.h"

#include <utility>

namespace talven::platform::flutter {

void MessageSender::tie(const std::string& name, Tie tie) {
  if (!connected_) {
    if (tie.ended) tie.ended();
    return;
  }
  ties_[name] = std::move(tie);
}

bool MessageSender::holdsConnection() const {
  for (const auto& [name, tie] : ties_) {
    if (tie.holds && tie.holds()) return true;
  }
  return false;
}

void MessageSender::disconnect() {
  if (!std::exchange(connected_, false)) return;
  // An ending tie may reach this sender again; it finds it closed and empty.
  auto ending = std::move(ties_);
  ties_.clear();
  for (auto& [name, tie] : ending) {
    if (tie.ended) tie.ended();
  }
}

}  // namespace talven::platform::flutter
