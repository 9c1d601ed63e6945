// The watcher sleeps in epoll until a child's pidfd or a pipe is ready.
#include "platform/linux/event_watcher_linux.h"

#include <signal.h>
#include <sys/epoll.h>

#include <cerrno>

#include "platform/posix_call.h"

namespace talven::platform::process_detail {

EventWatcher& EventWatcher::shared() {
  static EventWatcher* const watcher = new EventWatcher;
  return *watcher;
}

EventWatcher::EventWatcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)), thread_([this] { run(); }) {}

ErrorOr<std::uint64_t> EventWatcher::add(int descriptor, std::shared_ptr<WatchedSource> source) {
  std::lock_guard lock(mutex_);
  const std::uint64_t token = nextToken_++;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = token;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, descriptor, &event) != 0) return ErrorOr<std::uint64_t>::failure(errno);
  sources_.emplace(token, std::move(source));
  return token;
}

void EventWatcher::remove(std::uint64_t token, int descriptor) {
  std::shared_ptr<WatchedSource> released;
  {
    std::lock_guard lock(mutex_);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, descriptor, nullptr);
    auto found = sources_.find(token);
    if (found != sources_.end()) {
      released = std::move(found->second);
      sources_.erase(found);
    }
  }
  // `released` may be the last reference; it goes outside the lock.
}

void EventWatcher::run() {
  // Signals meant for the host are handled by its other threads; this one
  // only ever wakes for a child or a pipe.
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
  std::array<epoll_event, 64> events{};
  for (;;) {
    const int count = retryOnInterrupt(
        [&] { return ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1); });
    if (count < 0) return;  // no epoll instance: add() refuses every launch
    for (int index = 0; index < count; ++index) {
      std::shared_ptr<WatchedSource> source;
      {
        std::lock_guard lock(mutex_);
        auto found = sources_.find(events[index].data.u64);
        if (found != sources_.end()) source = found->second;
      }
      if (source) source->onReady();
    }
  }
}

}  // namespace talven::platform::process_detail
