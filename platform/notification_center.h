// The per-user distributed notification: a datagram socket named after the
// notification and the machine in the per-user state directory.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_or.h"

namespace talven::platform {

inline constexpr std::size_t kMaximumNotificationUserInfo = 1024;

class DistributedNotificationCenter {
 public:
  static DistributedNotificationCenter& defaultCenter();

  // Sends one datagram holding `userInfo` (empty: an empty datagram) without
  // blocking, to the socket of this machine and to where earlier builds
  // listened (so that an observer of an earlier build hears it too); every
  // failure is ignored.
  void postNotification(const std::string& name, std::string_view userInfo = {});
  // Binds the socket for `name` and delivers receipts on the main loop: the
  // datagrams that came together are one receipt, with the last one's
  // bytes. Those are whatever any process of the user sent: a receipt
  // larger than kMaximumNotificationUserInfo bytes carries none. One
  // observation per observer; a second for the same observer is ignored
  // and succeeds. Fails, observing nothing, with EADDRINUSE when another
  // process of the user still observes the name, EEXIST when anything else
  // than a stale socket of ours stands at its socket's name (it is left
  // alone), or the errno of the step that failed.
  SystemResult addObserver(const void* observer, const std::string& name,
                           std::function<void(const std::string& userInfo)> callback);
  // Whether a process of this user on this machine observes `name` already,
  // here or where an earlier build listened: its socket answers.
  bool isObservedByAnotherProcess(const std::string& name) const;
  // Closes and unlinks every socket of the observer; harmless when none.
  void removeObserver(const void* observer);
  bool isObserving(const void* observer) const;

 private:
  DistributedNotificationCenter() = default;
  struct Observation;
  std::vector<std::unique_ptr<Observation>> observations_;
};

}  // namespace talven::platform
