// The channel socket served on the GLib main loop: one non-blocking listener
// and non-blocking connections, each watched by main-context sources.
#include <glib-unix.h>
#include <glib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/file_system.h"
#include "platform/flutter/message_sender.h"
#include "platform/flutter/single_reply.h"
#include "platform/flutter/socket_transport.h"
#include "platform/linux/host_main_context_linux.h"
#include "platform/main_queue.h"
#include "platform/posix_call.h"
#include "platform/unique_fd.h"
#include "platform/unix_socket.h"

namespace talven::platform::flutter {

namespace {

constexpr std::uint32_t kSocketMode = 0600;
// Bytes taken from one connection per wake-up, so that one fast sender cannot
// keep the loop from everything else.
constexpr std::size_t kMaximumReadBytesPerWakeup = 256 * 1024;
constexpr std::size_t kReadChunkBytes = 64 * 1024;
// A listener stays readable while the process is out of descriptors; pausing
// keeps the loop from spinning on it.
constexpr guint kAcceptPauseMilliseconds = 100;

bool isPeerOfEffectiveUser(int socket) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return size == sizeof credentials && credentials.uid == effectiveUserId();
}

bool wouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

// A descriptor watch on the main context. GLib takes a watch's descriptor
// out of the poll set around each of its callbacks unless the watch may
// recurse, and every such change wakes the loop through its event
// descriptor: two writes and one more poll for every request. Nothing here
// runs the loop from inside a callback, and each callback refuses to be
// entered twice, so the watches may recurse.
guint watchDescriptor(int descriptor, GIOCondition condition, GUnixFDSourceFunc callback, gpointer data) {
  return addHostDescriptorWatch(descriptor, condition, callback, data, true);
}

void removeSource(guint& source) { removeHostSource(std::exchange(source, 0)); }

}  // namespace

struct SocketTransport::State {
  class Connection;

  ~State();

  void watchListener();
  void acceptPending();
  void pauseAccepting();
  bool closeLongestIdleConnection();
  void stopListening();
  std::size_t connectionBound() const;

  std::string path;
  BinaryMessenger* messenger = nullptr;
  SocketTransportBounds bounds;
  // Its entry goes with it, only while it is still our socket.
  std::optional<BoundUnixSocket> listener;
  guint acceptSource = 0;
  guint acceptPauseSource = 0;
  bool accepting = false;  // the listener's callback is under way
  std::map<const Connection*, std::shared_ptr<Connection>> connections;
  // Every connection reads through this one buffer; all run on the main thread.
  Bytes readBuffer = Bytes(kReadChunkBytes);
  // Unread input of all connections, and the part of it beyond their allowances.
  std::size_t inputBytesHeld = 0;
  std::size_t sharedInputBytesHeld = 0;
  // Counts every connection's comings and goings, so that the one idle
  // longest is the one whose last activity has the smallest count.
  std::uint64_t activityCount = 0;
  std::uint64_t nextSenderIdentifier = 1;
};

// One accepted client. The transport's table holds the only lasting
// reference; replies hold weak ones, and every callback that may close
// the connection holds a strong one for its own duration.
class SocketTransport::State::Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(State& transport, UniqueFd socket)
      : transport_(&transport),
        socket_(std::move(socket)),
        sender_(std::make_shared<MessageSender>(transport.nextSenderIdentifier++)) {}
  ~Connection() { detach(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start() {
    noteActivity();
    updateReading();
  }

  // Nothing half-received and nothing unanswered or unsent: closing it
  // loses no request and no reply. A connection that a handler holds (an
  // open transaction) is never idle.
  bool idle() const {
    return !closed() && unreadInputBytes() == 0 && unansweredRequests() == 0 && !sender_->holdsConnection();
  }
  std::uint64_t lastActivity() const { return lastActivity_; }
  // Bytes that arrived but were not read yet are a request under way too.
  bool hasUnreadInput() const {
    std::uint8_t byte = 0;
    return retryOnInterrupt([&] { return ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT); }) > 0;
  }

  // Main thread; the caller holds a reference.
  void deliverReply(std::uint32_t requestId, const Bytes& reply) {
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

  // Closed to make room for a newcomer; the caller holds a reference.
  void closeIdle() { close(); }

  // The transport is going away: stop serving without touching its table.
  void detachFromTransport() {
    releaseInput();
    transport_ = nullptr;
    detach();
    sender_->disconnect();
  }

 private:
  // Marks a callback under way; a second one that a nested loop would start
  // meanwhile does nothing (the watches may recurse).
  class CallbackScope {
   public:
    explicit CallbackScope(Connection& connection)
        : connection_(connection), entered_(!std::exchange(connection.inCallback_, true)) {}
    ~CallbackScope() {
      if (entered_) connection_.inCallback_ = false;
    }
    bool entered() const { return entered_; }

   private:
    Connection& connection_;
    const bool entered_;
  };

  static gboolean onReadable(gint, GIOCondition condition, gpointer data) {
    const auto self = static_cast<Connection*>(data)->shared_from_this();
    const CallbackScope scope(*self);
    if (!scope.entered()) return G_SOURCE_CONTINUE;
    self->readAvailable(condition);
    self->updateReading();
    // Removing the source from inside its own callback has already ended it.
    return G_SOURCE_CONTINUE;
  }

  // Only a peer that has closed entirely (or an error) hangs up; one that
  // merely ended its sending side does not.
  static gboolean onHangUp(gint, GIOCondition, gpointer data) {
    const auto self = static_cast<Connection*>(data)->shared_from_this();
    const CallbackScope scope(*self);
    if (!scope.entered()) return G_SOURCE_CONTINUE;
    self->close();
    return G_SOURCE_REMOVE;
  }

  static gboolean onWritable(gint, GIOCondition, gpointer data) {
    const auto self = static_cast<Connection*>(data)->shared_from_this();
    const CallbackScope scope(*self);
    if (!scope.entered()) return G_SOURCE_CONTINUE;
    self->flush();
    self->closeWhenFinished();
    self->updateReading();
    return G_SOURCE_CONTINUE;
  }

  static gboolean onResume(gpointer data) {
    const auto self = static_cast<Connection*>(data)->shared_from_this();
    self->resumeSource_ = 0;
    if (self->closed()) return G_SOURCE_REMOVE;
    self->dispatchCompleteFrames();
    self->updateReading();
    return G_SOURCE_REMOVE;
  }

  bool closed() const { return !socket_.valid(); }

  // Requests being worked on, and answered ones whose replies still wait to
  // be written: a client that stops reading stops being read.
  std::size_t unansweredRequests() const { return awaitingReply_ + unflushedReplyEnds_.size(); }
  bool atRequestBound() const { return unansweredRequests() >= transport_->bounds.maximumUnansweredRequests; }
  std::size_t unreadInputBytes() const { return input_.size() - inputStart_; }

  // Watches for input exactly while the connection may take more.
  void updateReading() {
    if (closed()) return;
    const bool mayRead = !inputEnded_ && !atRequestBound();
    if (!mayRead) {
      removeSource(readSource_);
      return;
    }
    // Frames that arrived before the bound was reached go first, from the
    // loop: a reply may be given inside another request's handler, which must
    // not be entered again from here.
    if (scanFrame(std::span<const std::uint8_t>(input_).subspan(inputStart_)).status !=
        FrameScan::Status::incomplete) {
      removeSource(readSource_);
      if (resumeSource_ == 0) resumeSource_ = addHostIdle(G_PRIORITY_DEFAULT_IDLE, &Connection::onResume, this, nullptr);
      return;
    }
    if (readSource_ == 0) {
      readSource_ = watchDescriptor(socket_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                  &Connection::onReadable, this);
    }
  }

  void readAvailable(GIOCondition condition) {
    std::size_t taken = 0;
    while (!closed() && !atRequestBound() && taken < kMaximumReadBytesPerWakeup) {
      Bytes& chunk = transport_->readBuffer;
      const ssize_t count =
          retryOnInterrupt([&] { return ::recv(socket_.get(), chunk.data(), chunk.size(), MSG_DONTWAIT); });
      if (count > 0) {
        noteActivity();
        taken += static_cast<std::size_t>(count);
        input_.insert(input_.end(), chunk.begin(), chunk.begin() + count);
        if (!accountInput()) {
          close();
          return;
        }
        dispatchCompleteFrames();
        // A short read emptied the socket; the watch fires again when more comes.
        if (static_cast<std::size_t>(count) < chunk.size()) return;
      } else if (count == 0) {
        endOfInput((condition & (G_IO_HUP | G_IO_ERR)) != 0);
        return;
      } else {
        if (!wouldBlock(errno)) close();
        return;
      }
    }
  }

  void dispatchCompleteFrames() {
    while (!closed() && !atRequestBound()) {
      const auto scan = scanFrame(std::span<const std::uint8_t>(input_).subspan(inputStart_));
      if (scan.status == FrameScan::Status::incomplete) break;
      auto request = scan.status == FrameScan::Status::complete ? decodeRequestBody(scan.body) : std::nullopt;
      if (!request) {
        close();
        return;
      }
      inputStart_ += scan.frameBytes;
      dispatch(std::move(*request));
    }
    if (closed()) return;
    if (inputStart_ == input_.size()) {
      // A large frame's buffer is given back once it is consumed.
      if (input_.capacity() > transport_->bounds.inputAllowanceBytes) {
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

  // Brings the transport's totals up to date with this connection's unread
  // input; false when the shared part is over its bound.
  bool accountInput() {
    const std::size_t held = unreadInputBytes();
    const std::size_t allowance = transport_->bounds.inputAllowanceBytes;
    const std::size_t shared = held > allowance ? held - allowance : 0;
    transport_->inputBytesHeld = transport_->inputBytesHeld - inputCounted_ + held;
    transport_->sharedInputBytesHeld = transport_->sharedInputBytesHeld - sharedCounted_ + shared;
    inputCounted_ = held;
    sharedCounted_ = shared;
    return transport_->sharedInputBytesHeld <= transport_->bounds.sharedInputBytes;
  }

  void releaseInput() {
    input_.clear();
    inputStart_ = 0;
    if (transport_ != nullptr) accountInput();
    Bytes().swap(input_);
  }

  void dispatch(RequestFrame request);

  void noteActivity() {
    if (transport_ != nullptr) lastActivity_ = ++transport_->activityCount;
  }

  void endOfInput(bool peerHungUp) {
    // Ended in the middle of a frame, or gone with nobody left to answer.
    if (unreadInputBytes() > 0 || peerHungUp) {
      close();
      return;
    }
    // A client may end its sending side and still wait for its replies.
    inputEnded_ = true;
    removeSource(readSource_);
    closeWhenFinished();
    if (!closed()) {
      hangUpSource_ = watchDescriptor(socket_.get(), static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
                                    &Connection::onHangUp, this);
    }
  }

  void flush() {
    while (!closed() && outputOffset_ < output_.size()) {
      const ssize_t count = retryOnInterrupt([&] {
        return ::send(socket_.get(), output_.data() + outputOffset_, output_.size() - outputOffset_,
                      MSG_DONTWAIT | MSG_NOSIGNAL);
      });
      if (count > 0) {
        noteActivity();
        outputOffset_ += static_cast<std::size_t>(count);
        bytesSent_ += static_cast<std::size_t>(count);
        while (!unflushedReplyEnds_.empty() && unflushedReplyEnds_.front() <= bytesSent_) {
          unflushedReplyEnds_.pop_front();
        }
      } else if (count < 0 && wouldBlock(errno)) {
        if (outputOffset_ >= output_.size() / 2) {
          output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(outputOffset_));
          outputOffset_ = 0;
        }
        if (writeSource_ == 0) {
          writeSource_ = watchDescriptor(socket_.get(), G_IO_OUT, &Connection::onWritable, this);
        }
        return;
      } else {
        close();
        return;
      }
    }
    if (output_.capacity() > kReadChunkBytes) {
      Bytes().swap(output_);
    } else {
      output_.clear();
    }
    outputOffset_ = 0;
    removeSource(writeSource_);
  }

  void closeWhenFinished() {
    if (!closed() && inputEnded_ && awaitingReply_ == 0 && outputOffset_ == output_.size()) close();
  }

  // The caller holds a reference, so leaving the table does not end this object.
  void close() {
    releaseInput();
    State* transport = std::exchange(transport_, nullptr);
    detach();
    Bytes().swap(output_);
    outputOffset_ = 0;
    if (transport != nullptr) transport->connections.erase(this);
    // What handlers tied to the connection ends with it, once it is out of
    // the table.
    sender_->disconnect();
  }

  void detach() {
    removeSource(readSource_);
    removeSource(writeSource_);
    removeSource(hangUpSource_);
    removeSource(resumeSource_);
    socket_.reset();
  }

  State* transport_;
  UniqueFd socket_;
  const std::shared_ptr<MessageSender> sender_;
  guint readSource_ = 0;
  guint writeSource_ = 0;
  guint hangUpSource_ = 0;  // once the peer has ended its sending side
  guint resumeSource_ = 0;  // dispatches frames left over at the request bound
  Bytes input_;
  std::size_t inputStart_ = 0;  // input_ before it is already dispatched
  std::size_t inputCounted_ = 0;   // unread input as the transport's totals know it
  std::size_t sharedCounted_ = 0;  // of which beyond the allowance
  Bytes output_;
  std::size_t outputOffset_ = 0;
  // Stream positions: every byte queued and every byte sent, and where each
  // reply not yet fully sent ends.
  std::uint64_t bytesQueued_ = 0;
  std::uint64_t bytesSent_ = 0;
  std::deque<std::uint64_t> unflushedReplyEnds_;
  std::size_t awaitingReply_ = 0;
  bool inputEnded_ = false;
  bool inCallback_ = false;
  std::uint64_t lastActivity_ = 0;
};

void SocketTransport::State::Connection::dispatch(RequestFrame request) {
  ++awaitingReply_;
  SingleReply reply([connection = weak_from_this(), requestId = request.requestId](Bytes bytes) {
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
  transport_->messenger->dispatch(
      request.channel, request.message, [reply = std::move(reply)](Bytes bytes) { reply.send(std::move(bytes)); },
      sender_);
}

SocketTransport::State::~State() {
  stopListening();
  auto open = std::move(connections);
  connections.clear();
  for (auto& entry : open) entry.second->detachFromTransport();
}

void SocketTransport::State::stopListening() {
  removeSource(acceptSource);
  removeSource(acceptPauseSource);
  listener.reset();
}

void SocketTransport::State::watchListener() {
  acceptSource = watchDescriptor(
      listener->descriptor(), G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        auto* state = static_cast<State*>(data);
        if (std::exchange(state->accepting, true)) return G_SOURCE_CONTINUE;
        state->acceptPending();
        state->accepting = false;
        return state->acceptSource != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      this);
}

void SocketTransport::State::acceptPending() {
  for (;;) {
    UniqueFd socket(retryOnInterrupt(
        [&] { return ::accept4(listener->descriptor(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
    if (!socket) {
      if (wouldBlock(errno)) return;
      if (errno == ECONNABORTED) continue;
      pauseAccepting();
      return;
    }
    // Another user's connection closes here, before a byte of it is read;
    // so does one past the bound, before it costs anything more.
    if (!isPeerOfEffectiveUser(socket.get())) continue;
    // At the bound, a connection that only sits there makes room; when every
    // one is busy, the newcomer goes.
    if (connections.size() >= connectionBound() && !closeLongestIdleConnection()) continue;
    auto connection = std::make_shared<Connection>(*this, std::move(socket));
    connections.emplace(connection.get(), connection);
    connection->start();
  }
}

bool SocketTransport::State::closeLongestIdleConnection() {
  std::vector<std::shared_ptr<Connection>> idle;
  for (const auto& [key, connection] : connections) {
    if (connection->idle()) idle.push_back(connection);
  }
  std::sort(idle.begin(), idle.end(),
            [](const auto& left, const auto& right) { return left->lastActivity() < right->lastActivity(); });
  for (const auto& connection : idle) {
    if (connection->hasUnreadInput()) continue;
    connection->closeIdle();
    return true;
  }
  return false;
}

std::size_t SocketTransport::State::connectionBound() const {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return bounds.maximumConnections;
  if (limit.rlim_cur == RLIM_INFINITY) return bounds.maximumConnections;
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  const std::size_t reserve = std::min(bounds.reservedDescriptors, descriptors / 2);
  return std::min(bounds.maximumConnections, descriptors - reserve);
}

void SocketTransport::State::pauseAccepting() {
  removeSource(acceptSource);
  acceptPauseSource = addHostTimeout(
      kAcceptPauseMilliseconds,
      [](gpointer data) -> gboolean {
        auto* state = static_cast<State*>(data);
        state->acceptPauseSource = 0;
        state->watchListener();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

std::unique_ptr<SocketTransport> SocketTransport::listen(const std::string& path, BinaryMessenger& messenger,
                                                         const SocketTransportBounds& bounds) {
  auto listener = BoundUnixSocket::bind(path, UnixSocketKind::stream, kSocketMode);
  if (!listener || ::listen(listener->descriptor(), SOMAXCONN) != 0) return nullptr;
  auto state = std::make_unique<State>();
  state->path = path;
  state->messenger = &messenger;
  state->bounds = bounds;
  state->listener = std::move(listener);
  state->watchListener();

  std::unique_ptr<SocketTransport> transport(new SocketTransport());
  transport->state_ = std::move(state);
  return transport;
}

SocketTransport::~SocketTransport() = default;

void SocketTransport::stopListening() { state_->stopListening(); }

std::size_t SocketTransport::connectionCount() const { return state_->connections.size(); }

std::size_t SocketTransport::bufferedInputBytes() const { return state_->inputBytesHeld; }

std::size_t SocketTransport::connectionBound() const { return state_->connectionBound(); }

}  // namespace talven::platform::flutter
