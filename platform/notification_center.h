// The per-user distributed notification: a datagram socket named after the
// notification in the per-user state directory.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talven::platform {

class DistributedNotificationCenter {
 public:
  static DistributedNotificationCenter& defaultCenter();

  // Sends one empty datagram without blocking; every failure is ignored.
  void postNotification(const std::string& name);
  // Binds the socket for `name` and delivers each receipt on the main loop.
  // One observation per observer; a second for the same observer is ignored.
  void addObserver(const void* observer, const std::string& name, std::function<void()> callback);
  // Closes and unlinks every socket of the observer; harmless when none.
  void removeObserver(const void* observer);
  bool isObserving(const void* observer) const;

 private:
  DistributedNotificationCenter() = default;
  struct Observation;
  std::vector<std::unique_ptr<Observation>> observations_;
};

}  // namespace talven::platform
