// An HTTP proxy standing for one the browsers are pointed at (our listener,
// the user's own proxy): it notes the request line of every request it is
// sent and answers each at once, so that a browser never waits on it.
#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace talven::testing {

// Listens on a free port of 127.0.0.1 from construction on, serving on a
// thread of its own until it is destroyed. A CONNECT (a tunnel asked for) is
// refused; every other request gets a short page and the connection closes.
class RecordingProxy {
 public:
  RecordingProxy();  // fails the test when it cannot listen
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;

  int port() const { return port_; }
  // Whether a client asked for `http://HOST/` through this proxy so far.
  bool askedFor(const std::string& host) const;
  // Every request line so far, in the order they came.
  std::vector<std::string> requestLines() const;

 private:
  void serve();

  platform::UniqueFd listening_;
  platform::UniqueFd stopReading_;
  platform::UniqueFd stopWriting_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requestLines_;
  std::thread thread_;
};

}  // namespace talven::testing
