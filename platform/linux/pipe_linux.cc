// Pipes on Linux: pipe2, with the host's reading end drained by the watcher.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/pipe_stream_linux.h"
#include "platform/posix_call.h"

namespace talven::platform {
namespace process_detail {

SystemResult PipeStream::open() {
  int descriptors[2];
  if (::pipe2(descriptors, O_CLOEXEC) != 0) return SystemResult::failure(errno);
  readEnd_.reset(descriptors[0]);
  writeEnd_.reset(descriptors[1]);
  // Only the host's end is non-blocking; the child writes as it always does.
  const int flags = ::fcntl(readEnd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(readEnd_.get(), F_SETFL, flags | O_NONBLOCK) != 0) return SystemResult::failure(errno);
  return SystemResult::success();
}

void PipeStream::setHandler(Pipe::ReadabilityHandler handler) {
  if (!handler) {
    clearHandler();
    return;
  }
  std::lock_guard lock(mutex_);
  if (!readEnd_ || ended_) return;
  handler_ = std::make_shared<Pipe::ReadabilityHandler>(std::move(handler));
  if (token_ != 0) return;
  if (const auto token = EventWatcher::shared().add(readEnd_.get(), shared_from_this())) token_ = *token;
}

void PipeStream::clearHandler() {
  std::unique_lock lock(mutex_);
  stopDelivering(lock);
}

void PipeStream::closeReadingEnd() {
  std::unique_lock lock(mutex_);
  stopDelivering(lock);
  readEnd_.reset();
}

void PipeStream::abandon() {
  std::unique_lock lock(mutex_);
  if (handler_ && readEnd_ && !ended_ && token_ != 0) {
    handler_ = std::make_shared<Pipe::ReadabilityHandler>([](const std::uint8_t*, std::size_t) {});
    waitUntilNotDelivering(lock);
    return;
  }
  stopDelivering(lock);
  readEnd_.reset();
}

void PipeStream::closeWritingEnd() {
  std::lock_guard lock(mutex_);
  writeEnd_.reset();
}

int PipeStream::writingDescriptor() {
  std::lock_guard lock(mutex_);
  return writeEnd_.get();
}

void PipeStream::onReady() { readOnce(); }

void PipeStream::drainAvailable() {
  for (int round = 0; round < 64; ++round) {
    if (readOnce() != ReadOutcome::kDelivered) return;
  }
}

PipeStream::ReadOutcome PipeStream::readOnce() {
  auto& buffer = EventWatcher::shared().readBuffer();
  // Shared, not copied: a read costs no allocation.
  std::shared_ptr<const Pipe::ReadabilityHandler> handler;
  ssize_t count = 0;
  {
    std::lock_guard lock(mutex_);
    if (!handler_ || !readEnd_ || ended_) return ReadOutcome::kNothing;
    count = retryOnInterrupt([&] { return ::read(readEnd_.get(), buffer.data(), buffer.size()); });
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::kNothing;
    if (count <= 0) {
      // End of stream (or a read error, which ends it as well): stop
      // watching, or level-triggered epoll would report it forever.
      count = 0;
      ended_ = true;
      stopWatching();
    }
    handler = handler_;
    delivering_ = true;
  }
  (*handler)(buffer.data(), static_cast<std::size_t>(count));
  {
    std::lock_guard lock(mutex_);
    delivering_ = false;
  }
  notDelivering_.notify_all();
  return count == 0 ? ReadOutcome::kEnded : ReadOutcome::kDelivered;
}

void PipeStream::stopWatching() {
  if (token_ != 0) {
    EventWatcher::shared().remove(token_, readEnd_.get());
    token_ = 0;
  }
}

void PipeStream::stopDelivering(std::unique_lock<std::mutex>& lock) {
  handler_ = nullptr;
  stopWatching();
  waitUntilNotDelivering(lock);
}

// The watcher thread itself never waits: it is the only reader, so when it
// gets here (from inside a handler) no other delivery can be running.
void PipeStream::waitUntilNotDelivering(std::unique_lock<std::mutex>& lock) {
  if (EventWatcher::shared().isWatcherThread()) return;
  notDelivering_.wait(lock, [&] { return !delivering_; });
}

}  // namespace process_detail

ErrorOr<std::shared_ptr<Pipe>> Pipe::create() {
  auto state = std::make_shared<State>();
  if (const auto opened = state->open(); !opened) return ErrorOr<std::shared_ptr<Pipe>>::failure(opened.error());
  std::shared_ptr<Pipe> pipe(new Pipe);
  pipe->state_ = std::move(state);
  return pipe;
}

Pipe::~Pipe() {
  state_->abandon();
  state_->closeWritingEnd();
}

void Pipe::setReadabilityHandler(ReadabilityHandler handler) { state_->setHandler(std::move(handler)); }
void Pipe::clearReadabilityHandler() { state_->clearHandler(); }
void Pipe::closeWritingEnd() { state_->closeWritingEnd(); }
void Pipe::closeReadingEnd() { state_->closeReadingEnd(); }
int Pipe::writingDescriptor() const { return state_->writingDescriptor(); }

}  // namespace talven::platform
