// The reading side of a pipe, as the process layer's watcher drains it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/error_or.h"
#include "platform/linux/event_watcher_linux.h"
#include "platform/pipe.h"
#include "platform/unique_fd.h"

namespace talven::platform {
namespace process_detail {

// Only the watcher thread reads the descriptor, always under `mutex_`, and it
// is closed under `mutex_` too, so a read can never reach a descriptor number
// that was closed and reused meanwhile.
class PipeStream : public WatchedSource {
 public:
  SystemResult open();

  void setHandler(Pipe::ReadabilityHandler handler);
  void clearHandler();
  void closeReadingEnd();
  // The owner is gone. While the stream still runs it is drained to its end
  // and the bytes are dropped, so a child that outlives its capture never
  // meets a full or a broken pipe; the watcher's reference keeps the stream
  // alive until then. Without a live stream the reading end closes now.
  void abandon();
  void closeWritingEnd();
  int writingDescriptor();

  void onReady() override;
  // Hands what the pipe holds now to the handler, up to a bound, so a
  // grandchild that keeps writing cannot hold the watcher here.
  void drainAvailable();

 private:
  enum class ReadOutcome { kNothing, kDelivered, kEnded };

  ReadOutcome readOnce();
  // Caller holds mutex_.
  void stopWatching();
  // Drops the handler and waits out a delivery under way, so that no handler
  // runs once it returns. Caller holds `lock` on mutex_.
  void stopDelivering(std::unique_lock<std::mutex>& lock);
  void waitUntilNotDelivering(std::unique_lock<std::mutex>& lock);

  std::mutex mutex_;
  std::condition_variable notDelivering_;
  UniqueFd readEnd_;
  UniqueFd writeEnd_;
  std::shared_ptr<const Pipe::ReadabilityHandler> handler_;
  bool delivering_ = false;
  bool ended_ = false;
  std::uint64_t token_ = 0;
};

}  // namespace process_detail

struct Pipe::State : process_detail::PipeStream {};

}  // namespace talven::platform
