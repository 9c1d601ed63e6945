// The rules of the channel socket's connections, apart from the system: what
// is read and when, the bound on unanswered requests, the input that all
// connections share, the order of replies and which connection makes room.
// The system's file gives each connection its socket and the loop's watches
// through ConnectionIo, and calls back on the events below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include "platform/descriptor_limit.h"
#include "platform/duration.h"
#include "platform/error_or.h"
#include "platform/flutter/binary_messenger.h"
#include "platform/flutter/channel_frame.h"
#include "platform/flutter/channel_socket_server.h"
#include "platform/unix_socket.h"

namespace talven::platform::flutter {

class SocketConnection;

// One connected socket and the loop's watches on it.
class ConnectionIo {
 public:
  // readable calls SocketConnection::onReadable, writable onWritable, hangUp
  // (the peer has closed entirely, or an error) onHangUp, and resume calls
  // onResume once, from the loop, when nothing else is under way.
  enum class Watch { readable, writable, hangUp, resume };

  virtual ~ConnectionIo() = default;
  // The connection the events go to, given once before any watch is set.
  virtual void attach(SocketConnection& connection) = 0;
  virtual SocketTransfer receive(std::span<std::uint8_t> into) = 0;
  virtual SocketTransfer send(std::span<const std::uint8_t> bytes) = 0;
  // Bytes have arrived that were not read yet.
  virtual bool hasUnreadInput() = 0;
  // Turning on a watch that is on, or off one that is off, changes nothing.
  virtual void setWatch(Watch watch, bool on) = 0;
  // Calls SocketConnection::onFrameTimeLimit once, from the loop, `after`
  // from now; each call replaces the one before, and none cancels it.
  virtual void setFrameTimer(std::optional<Duration> after) = 0;
  // Ends every watch and closes the socket; nothing is called back after it.
  virtual void close() = 0;
};

// What the connections of one server share. All of it, and every
// connection, belongs to the main thread.
struct ConnectionPool {
  explicit ConnectionPool(BinaryMessenger& messenger, const ChannelSocketServerBounds& bounds = {});
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Serves a new connection, when there is room under `bound` and in the
  // descriptors (the quit's reserve stays free with its socket open), or
  // idle connections give up their places (the ones idle longest);
  // otherwise the socket is closed at once and null returned.
  std::shared_ptr<SocketConnection> admit(std::unique_ptr<ConnectionIo> io, std::size_t bound);

  BinaryMessenger* messenger;
  ChannelSocketServerBounds bounds;
  // The only lasting reference to each connection.
  std::map<const SocketConnection*, std::shared_ptr<SocketConnection>> connections;
  // Every connection reads through this one buffer.
  Bytes readBuffer;
  // Unread input of all connections, and the part of it beyond their allowances.
  std::size_t inputBytesHeld = 0;
  std::size_t sharedInputBytesHeld = 0;
  // Counts every connection's comings and goings, so that the one idle
  // longest is the one whose last activity has the smallest count.
  std::uint64_t activityCount = 0;
  std::uint64_t nextSenderIdentifier = 1;
  // How many more descriptors the process could open now.
  std::function<ErrorOr<std::size_t>()> unusedDescriptors = unusedDescriptorCount;

 private:
  bool closeLongestIdleConnection();
  // Descriptors to give back before the quit's reserve and its spare are free.
  std::size_t descriptorsShortOfTheReserve() const;
};

// The connection bound in force: the configured one, lowered to what a soft
// descriptor limit (none: unlimited) leaves after the reserve.
std::size_t connectionBoundFor(const ChannelSocketServerBounds& bounds, std::optional<std::uint64_t> descriptorLimit);

// One accepted client. Replies hold weak references, and every event that
// may close the connection holds a strong one for its own duration.
class SocketConnection : public std::enable_shared_from_this<SocketConnection> {
 public:
  SocketConnection(ConnectionPool& pool, std::unique_ptr<ConnectionIo> io);
  ~SocketConnection();
  SocketConnection(const SocketConnection&) = delete;
  SocketConnection& operator=(const SocketConnection&) = delete;

  // Events of the loop. `peerHungUp`: the watch saw the peer gone as well.
  void onReadable(bool peerHungUp);
  void onWritable();
  void onHangUp();
  void onResume();
  // The frame under way was not completed within the bounds' time limit.
  void onFrameTimeLimit();

  // Main thread; the caller holds a reference.
  void deliverReply(std::uint32_t requestId, const Bytes& reply);

  // Nothing half-received and nothing unanswered or unsent: closing it
  // loses no request and no reply. A connection that a handler holds (an
  // open transaction) is never idle.
  bool idle() const;
  std::uint64_t lastActivity() const { return lastActivity_; }
  bool closed() const { return io_ == nullptr; }
  // The caller holds a reference, so leaving the table does not end this object.
  void close();
  // The pool is going away: stop serving without touching its table.
  void detachFromPool();

 private:
  friend struct ConnectionPool;
  // Marks an event under way; a second one that a nested loop would start
  // meanwhile does nothing (the watches may recurse).
  class EventScope;

  void start();
  // Requests being worked on, and answered ones whose replies still wait to
  // be written: a client that stops reading stops being read.
  std::size_t unansweredRequests() const { return awaitingReply_ + unflushedReplyEnds_.size(); }
  bool atRequestBound() const;
  std::size_t unreadInputBytes() const { return input_.size() - inputStart_; }
  // After every event: the input watch and the frame timer as the state now asks.
  void updateReading();
  void watchInput();
  void updateFrameTimer();
  void readAvailable(bool peerHungUp);
  void dispatchCompleteFrames();
  bool accountInput();
  void releaseInput();
  void dispatch(RequestFrame request);
  void noteActivity();
  void endOfInput(bool peerHungUp);
  void flush();
  void closeWhenFinished();
  void detach();

  ConnectionPool* pool_;
  std::unique_ptr<ConnectionIo> io_;
  const std::shared_ptr<MessageSender> sender_;
  Bytes input_;
  std::size_t inputStart_ = 0;     // input_ before it is already dispatched
  std::size_t inputCounted_ = 0;   // unread input as the pool's totals know it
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
  bool inEvent_ = false;
  // Frames dispatched so far; the frame under way is the one after them.
  std::uint64_t framesDispatched_ = 0;
  // The frame whose time runs now, when one does.
  std::optional<std::uint64_t> timedFrame_;
  std::uint64_t lastActivity_ = 0;
};

}  // namespace talven::platform::flutter
