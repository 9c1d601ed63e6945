// A serial queue: one worker thread that runs submitted work in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace talven::platform {

class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  // Runs what was already submitted, then joins the worker.
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  // Returns at once; `work` runs after everything submitted before it.
  void async(std::function<void()> work);
  // Returns after everything submitted before it, and then `work`, have run.
  // Calling it from the queue's own worker is a programming error and aborts
  // rather than deadlocking.
  void sync(const std::function<void()>& work);
  bool isCurrent() const;

 private:
  void runWorker();

  std::string label_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::deque<std::function<void()>> work_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace talven::platform
