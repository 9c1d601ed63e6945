#include "platform/flutter/socket_connection.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/main_queue.h"

namespace talven::platform::flutter {

namespace {

// Bytes taken from one connection per wake-up, so that one fast sender cannot
// keep the loop from everything else.
constexpr std::size_t kMaximumReadBytesPerWakeup = 256 * 1024;
constexpr std::size_t kReadChunkBytes = 64 * 1024;

}  // namespace

ConnectionPool::ConnectionPool(BinaryMessenger& messenger, const ChannelSocketServerBounds& bounds)
    : messenger(&messenger), bounds(bounds), readBuffer(kReadChunkBytes) {}

ConnectionPool::~ConnectionPool() {
  auto open = std::move(connections);
  connections.clear();
  for (auto& entry : open) entry.second->detachFromPool();
}

std::shared_ptr<SocketConnection> ConnectionPool::admit(std::unique_ptr<ConnectionIo> io, std::size_t bound) {
  // Places to give back: one at the bound, and one for each descriptor the
  // reserve lacks with the newcomer's socket open. Connections that only sit
  // there make room; when every one is busy, the newcomer goes, before it
  // costs anything more.
  std::size_t toGiveBack = descriptorsShortOfTheReserve();
  if (connections.size() >= bound) toGiveBack = std::max<std::size_t>(toGiveBack, 1);
  while (toGiveBack > 0 && closeLongestIdleConnection()) --toGiveBack;
  if (toGiveBack > 0) {
    io->close();
    return nullptr;
  }
  auto connection = std::make_shared<SocketConnection>(*this, std::move(io));
  connections.emplace(connection.get(), connection);
  connection->start();
  return connection;
}

std::size_t ConnectionPool::descriptorsShortOfTheReserve() const {
  // The next accept's socket and the next count's listing each hold one
  // more for a moment; the reserve stays whole through both.
  const std::size_t wanted = bounds.descriptorsKeptForTheQuit + 2;
  const auto unused = unusedDescriptors();
  // Not even the listing could be opened: as short as can be.
  if (!unused) return wanted;
  return *unused >= wanted ? 0 : wanted - *unused;
}

bool ConnectionPool::closeLongestIdleConnection() {
  std::vector<std::shared_ptr<SocketConnection>> idle;
  for (const auto& [key, connection] : connections) {
    if (connection->idle()) idle.push_back(connection);
  }
  std::sort(idle.begin(), idle.end(),
            [](const auto& left, const auto& right) { return left->lastActivity() < right->lastActivity(); });
  for (const auto& connection : idle) {
    // Bytes that arrived but were not read yet are a request under way too.
    if (connection->io_->hasUnreadInput()) continue;
    connection->close();
    return true;
  }
  return false;
}

std::size_t connectionBoundFor(const ChannelSocketServerBounds& bounds, std::optional<std::uint64_t> descriptorLimit) {
  if (!descriptorLimit) return bounds.maximumConnections;
  const auto descriptors = static_cast<std::size_t>(*descriptorLimit);
  const std::size_t reserve = std::min(bounds.reservedDescriptors, descriptors / 2);
  return std::min(bounds.maximumConnections, descriptors - reserve);
}

class SocketConnection::EventScope {
 public:
  explicit EventScope(SocketConnection& connection)
      : connection_(connection), entered_(!std::exchange(connection.inEvent_, true)) {}
  ~EventScope() {
    if (entered_) connection_.inEvent_ = false;
  }
  bool entered() const { return entered_; }

 private:
  SocketConnection& connection_;
  const bool entered_;
};

SocketConnection::SocketConnection(ConnectionPool& pool, std::unique_ptr<ConnectionIo> io)
    : pool_(&pool), io_(std::move(io)), sender_(std::make_shared<MessageSender>(pool.nextSenderIdentifier++)) {
  io_->attach(*this);
}

SocketConnection::~SocketConnection() { detach(); }

void SocketConnection::start() {
  noteActivity();
  updateReading();
}

bool SocketConnection::idle() const {
  return !closed() && unreadInputBytes() == 0 && unansweredRequests() == 0 && !sender_->holdsConnection();
}

bool SocketConnection::atRequestBound() const {
  return unansweredRequests() >= pool_->bounds.maximumUnansweredRequests;
}

void SocketConnection::onReadable(bool peerHungUp) {
  const auto self = shared_from_this();
  const EventScope scope(*this);
  if (!scope.entered()) return;
  readAvailable(peerHungUp);
  updateReading();
}

// Only a peer that has closed entirely (or an error) hangs up; one that
// merely ended its sending side does not.
void SocketConnection::onHangUp() {
  const auto self = shared_from_this();
  const EventScope scope(*this);
  if (!scope.entered()) return;
  close();
}

void SocketConnection::onWritable() {
  const auto self = shared_from_this();
  const EventScope scope(*this);
  if (!scope.entered()) return;
  flush();
  closeWhenFinished();
  updateReading();
}

void SocketConnection::onResume() {
  const auto self = shared_from_this();
  if (closed()) return;
  dispatchCompleteFrames();
  updateReading();
}

void SocketConnection::deliverReply(std::uint32_t requestId, const Bytes& reply) {
  if (closed()) return;
  if (awaitingReply_ > 0) --awaitingReply_;
  noteActivity();
  const std::size_t before = output_.size();
  appendReplyFrame(output_, requestId, reply);
  bytesQueued_ += output_.size() - before;
  unflushedReplyEnds_.push_back(bytesQueued_);
  flush();
  if (closed()) return;
  if (output_.size() - outputOffset_ > kMaximumPendingOutputBytes) {
    close();
    return;
  }
  closeWhenFinished();
  updateReading();
}

void SocketConnection::onFrameTimeLimit() {
  const auto self = shared_from_this();
  const EventScope scope(*this);
  if (closed() || !timedFrame_) return;
  if (!scope.entered()) {
    // Another event of this connection is under way further up (a handler
    // running the loop): it is not closed under that event's feet, and the
    // frame gets one more time limit.
    io_->setFrameTimer(pool_->bounds.frameTimeLimit);
    return;
  }
  close();
}

void SocketConnection::updateReading() {
  if (closed()) return;
  watchInput();
  updateFrameTimer();
}

// The time of a frame runs from its first byte read to its last, while the
// connection is read: a frame that completes ends it, and the next one's
// starts anew.
void SocketConnection::updateFrameTimer() {
  if (closed()) return;
  const bool frameUnderWay =
      !inputEnded_ && !atRequestBound() && unreadInputBytes() > 0 &&
      scanFrame(std::span<const std::uint8_t>(input_).subspan(inputStart_)).status == FrameScan::Status::incomplete;
  if (!frameUnderWay) {
    if (std::exchange(timedFrame_, std::nullopt)) io_->setFrameTimer(std::nullopt);
    return;
  }
  if (timedFrame_ == framesDispatched_) return;
  timedFrame_ = framesDispatched_;
  io_->setFrameTimer(pool_->bounds.frameTimeLimit);
}

// Watches for input exactly while the connection may take more.
void SocketConnection::watchInput() {
  const bool mayRead = !inputEnded_ && !atRequestBound();
  if (!mayRead) {
    io_->setWatch(ConnectionIo::Watch::readable, false);
    return;
  }
  // Frames that arrived before the bound was reached go first, from the
  // loop: a reply may be given inside another request's handler, which must
  // not be entered again from here.
  if (scanFrame(std::span<const std::uint8_t>(input_).subspan(inputStart_)).status != FrameScan::Status::incomplete) {
    io_->setWatch(ConnectionIo::Watch::readable, false);
    io_->setWatch(ConnectionIo::Watch::resume, true);
    return;
  }
  io_->setWatch(ConnectionIo::Watch::readable, true);
}

void SocketConnection::readAvailable(bool peerHungUp) {
  std::size_t taken = 0;
  while (!closed() && !atRequestBound() && taken < kMaximumReadBytesPerWakeup) {
    Bytes& chunk = pool_->readBuffer;
    const SocketTransfer received = io_->receive(chunk);
    if (received.count > 0) {
      noteActivity();
      taken += received.count;
      input_.insert(input_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(received.count));
      if (!accountInput()) {
        close();
        return;
      }
      dispatchCompleteFrames();
      // A short read emptied the socket; the watch fires again when more comes.
      if (received.count < chunk.size()) return;
    } else if (received.wouldBlock) {
      return;
    } else if (received.error == 0) {
      endOfInput(peerHungUp);
      return;
    } else {
      close();
      return;
    }
  }
}

void SocketConnection::dispatchCompleteFrames() {
  while (!closed() && !atRequestBound()) {
    const auto scan = scanFrame(std::span<const std::uint8_t>(input_).subspan(inputStart_));
    if (scan.status == FrameScan::Status::incomplete) break;
    auto request = scan.status == FrameScan::Status::complete ? decodeRequestBody(scan.body) : std::nullopt;
    if (!request) {
      close();
      return;
    }
    inputStart_ += scan.frameBytes;
    ++framesDispatched_;
    dispatch(std::move(*request));
  }
  if (closed()) return;
  if (inputStart_ == input_.size()) {
    // A large frame's buffer is given back once it is consumed.
    if (input_.capacity() > pool_->bounds.inputAllowanceBytes) {
      Bytes().swap(input_);
    } else {
      input_.clear();
    }
    inputStart_ = 0;
  } else if (inputStart_ > 0) {
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(inputStart_));
    inputStart_ = 0;
  }
  accountInput();
}

// Brings the pool's totals up to date with this connection's unread input;
// false when the shared part is over its bound.
bool SocketConnection::accountInput() {
  const std::size_t held = unreadInputBytes();
  const std::size_t allowance = pool_->bounds.inputAllowanceBytes;
  const std::size_t shared = held > allowance ? held - allowance : 0;
  pool_->inputBytesHeld = pool_->inputBytesHeld - inputCounted_ + held;
  pool_->sharedInputBytesHeld = pool_->sharedInputBytesHeld - sharedCounted_ + shared;
  inputCounted_ = held;
  sharedCounted_ = shared;
  return pool_->sharedInputBytesHeld <= pool_->bounds.sharedInputBytes;
}

void SocketConnection::releaseInput() {
  input_.clear();
  inputStart_ = 0;
  if (pool_ != nullptr) accountInput();
  Bytes().swap(input_);
}

void SocketConnection::dispatch(RequestFrame request) {
  ++awaitingReply_;
  BinaryReply reply([connection = weak_from_this(), requestId = request.requestId](Bytes bytes) {
    Work deliver = [connection, requestId, bytes = std::move(bytes)] {
      if (const auto live = connection.lock()) live->deliverReply(requestId, bytes);
    };
    // Connections belong to the main thread; a reply from elsewhere travels there.
    if (isMainThread()) {
      deliver();
    } else {
      postToMainQueue(std::move(deliver));
    }
  });
  pool_->messenger->dispatch(request.channel, request.message, std::move(reply), sender_);
}

void SocketConnection::noteActivity() {
  if (pool_ != nullptr) lastActivity_ = ++pool_->activityCount;
}

void SocketConnection::endOfInput(bool peerHungUp) {
  // Ended in the middle of a frame, or gone with nobody left to answer.
  if (unreadInputBytes() > 0 || peerHungUp) {
    close();
    return;
  }
  // A client may end its sending side and still wait for its replies.
  inputEnded_ = true;
  io_->setWatch(ConnectionIo::Watch::readable, false);
  closeWhenFinished();
  if (!closed()) io_->setWatch(ConnectionIo::Watch::hangUp, true);
}

void SocketConnection::flush() {
  while (!closed() && outputOffset_ < output_.size()) {
    const SocketTransfer sent = io_->send(std::span<const std::uint8_t>(output_).subspan(outputOffset_));
    if (sent.count > 0) {
      noteActivity();
      outputOffset_ += sent.count;
      bytesSent_ += sent.count;
      while (!unflushedReplyEnds_.empty() && unflushedReplyEnds_.front() <= bytesSent_) {
        unflushedReplyEnds_.pop_front();
      }
    } else if (sent.wouldBlock) {
      if (outputOffset_ >= output_.size() / 2) {
        output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(outputOffset_));
        outputOffset_ = 0;
      }
      io_->setWatch(ConnectionIo::Watch::writable, true);
      return;
    } else {
      close();
      return;
    }
  }
  if (closed()) return;
  if (output_.capacity() > kReadChunkBytes) {
    Bytes().swap(output_);
  } else {
    output_.clear();
  }
  outputOffset_ = 0;
  io_->setWatch(ConnectionIo::Watch::writable, false);
}

void SocketConnection::closeWhenFinished() {
  if (!closed() && inputEnded_ && awaitingReply_ == 0 && outputOffset_ == output_.size()) close();
}

void SocketConnection::close() {
  releaseInput();
  ConnectionPool* pool = std::exchange(pool_, nullptr);
  detach();
  Bytes().swap(output_);
  outputOffset_ = 0;
  if (pool != nullptr) pool->connections.erase(this);
  // What handlers tied to the connection ends with it, once it is out of
  // the table.
  sender_->disconnect();
}

void SocketConnection::detachFromPool() {
  releaseInput();
  pool_ = nullptr;
  detach();
  sender_->disconnect();
}

void SocketConnection::detach() {
  if (io_ == nullptr) return;
  io_->close();
  io_.reset();
}

}  // namespace talven::platform::flutter
