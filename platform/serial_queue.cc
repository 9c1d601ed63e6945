#include "platform/serial_queue.h"

#include <cstdio>
#include <cstdlib>
#include <future>

namespace talven::platform {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  worker_ = std::thread([this] { runWorker(); });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  available_.notify_one();
  if (worker_.joinable()) worker_.join();
}

void SerialQueue::async(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }
  available_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& work) {
  if (isCurrent()) {
    std::fprintf(stderr, "%s: synchronous submission from the queue itself\n", label_.c_str());
    std::abort();
  }
  std::promise<void> finished;
  async([&] {
    work();
    finished.set_value();
  });
  finished.get_future().wait();
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == worker_.get_id(); }

void SerialQueue::runWorker() {
  for (;;) {
    std::function<void()> next;
    {
      std::unique_lock lock(mutex_);
      available_.wait(lock, [this] { return stopping_ || !work_.empty(); });
      if (work_.empty()) return;  // stopping, and nothing left to run
      next = std::move(work_.front());
      work_.pop_front();
    }
    next();
  }
}

}  // namespace talven::platform
