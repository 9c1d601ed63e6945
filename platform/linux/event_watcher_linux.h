// The one thread of the process layer that reaps children and drains pipes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/error_or.h"
#include "platform/unique_fd.h"

namespace talven::platform::process_detail {

// The most one read takes from a pipe.
constexpr std::size_t kReadChunkBytes = 64 * 1024;

// Something the watcher thread waits on: a child's pidfd or a pipe's reading end.
class WatchedSource : public std::enable_shared_from_this<WatchedSource> {
 public:
  virtual ~WatchedSource() = default;
  // Called on the watcher thread when the descriptor is ready.
  virtual void onReady() = 0;
};

// It lives as long as the process: children and pipes may outlive every
// object that refers to them, and stopping it during exit would leave them
// unwatched while other threads still run.
class EventWatcher {
 public:
  static EventWatcher& shared();

  // Starts waiting on `descriptor`; the token (never 0) names the
  // registration. Fails with the errno of epoll's refusal.
  ErrorOr<std::uint64_t> add(int descriptor, std::shared_ptr<WatchedSource> source);

  // Stops waiting; must come before the descriptor is closed. An event for
  // the token already taken from epoll is then dropped, since tokens are
  // never reused.
  void remove(std::uint64_t token, int descriptor);

  bool isWatcherThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  // Where pipe reads land; only the watcher thread touches it.
  std::array<std::uint8_t, kReadChunkBytes>& readBuffer() { return readBuffer_; }

 private:
  EventWatcher();
  void run();

  UniqueFd epoll_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::shared_ptr<WatchedSource>> sources_;
  std::uint64_t nextToken_ = 1;
  std::array<std::uint8_t, kReadChunkBytes> readBuffer_{};
  std::thread thread_;
};

}  // namespace talven::platform::process_detail
