// Feeds a binary messenger from the per-user Unix stream socket, in the
// frames of platform/flutter/channel_frame.h.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "platform/descriptor_limit.h"
#include "platform/duration.h"
#include "platform/flutter/binary_messenger.h"
#include "platform/flutter/channel_frame.h"

namespace talven::platform::flutter {

// Pending output of one connection beyond which a client that does not read
// is disconnected.
inline constexpr std::size_t kMaximumPendingOutputBytes = 8 << 20;

// What one client may hold of the host, so that no client (or crowd of
// clients) can starve the others, grow the host's memory without end or take
// the descriptors that the host's own work needs.
struct ChannelSocketServerBounds {
  // Requests of one connection that are being worked on or whose replies are
  // not yet written to its socket. At the bound the connection is not read
  // until replies drain, so one client puts at most this many operations
  // ahead of anyone else's call. Deep enough for a pipelining client to keep
  // the operation queue busy.
  std::size_t maximumUnansweredRequests = 64;
  // Open connections. At the bound, the connection idle longest (nothing
  // half-sent or unread, nothing unanswered or unsent, nothing a handler
  // holds on it) is closed to admit a new one, so that clients that only
  // sit there cannot lock others out; when none is idle, the new one is
  // closed as soon as it is accepted. The bound is lowered further where the
  // descriptor limit leaves less room (reservedDescriptors).
  std::size_t maximumConnections = 256;
  // Descriptors below the process's soft limit that connections never take:
  // the host's own files, pipes, cores and commands need them, and a quit
  // that cannot open the saved proxy state cannot restore it. At most half
  // of a low limit is reserved, so the channel stays usable there too.
  std::size_t reservedDescriptors = 128;
  // Descriptors that must stay free whatever else holds the rest (cores
  // above all): a connection is admitted only while this many, and two to
  // spare (the next accepted socket and the count's own listing), are free
  // with it open; otherwise an idle connection gives its place, or the
  // newcomer is closed. So connections never take the quit's reserve.
  std::size_t descriptorsKeptForTheQuit = kDescriptorsKeptForTheQuit;
  // Input that every connection may hold unread: one read's worth, enough
  // for any ordinary call, so small calls are never refused.
  std::size_t inputAllowanceBytes = 64 << 10;
  // Input beyond their allowances that all connections together may hold
  // (partial large frames). A read that would go past it closes the
  // connection that made it.
  std::size_t sharedInputBytes = 16 << 20;
  // A frame that has begun must be complete within this time, or its
  // connection is closed: a crowd of connections each holding a few bytes
  // of a frame is not idle and never makes room, so without it they could
  // lock every other client out for as long as they like. The time runs
  // while the connection is read; one held at its request bound is waiting
  // for the host, and its frame's time starts again when reading resumes.
  Duration frameTimeLimit = std::chrono::seconds(10);
};

// Serves the socket on the main thread's loop, without threads of its own.
// Only connections of the effective user are served; another user's is closed
// before anything is read from it. Each request is dispatched to the
// messenger on the main thread and answered exactly once, possibly out of
// order: a reply callable that is dropped unanswered sends the empty reply.
// Reply callables may be called on any thread (the reply travels to the main
// loop) and stay safe to call after their connection or the whole server
// has gone; such a reply is dropped. A frame longer than kMaximumFrameBytes,
// a malformed frame, a connection that ends mid-frame, or pending output past
// kMaximumPendingOutputBytes, or a frame not completed within the bounds'
// frame time limit, closes that connection only. A client that ends
// its sending side after whole frames still receives its replies. Each
// message is dispatched with its connection's MessageSender, whose ties end
// when the connection closes, however it closes.
class ChannelSocketServer {
 public:
  // Main thread. Binds `path` (replacing a stale entry only when lstat shows
  // a socket of the effective user; anything else there is left alone and
  // refused), mode 0600 from the start, and serves it on the main loop. Null
  // when the socket cannot be made. `messenger` must outlive the server.
  static std::unique_ptr<ChannelSocketServer> listen(const std::string& path, BinaryMessenger& messenger,
                                                 const ChannelSocketServerBounds& bounds = {});
  // Stops serving, closes every connection, and unlinks the path when it
  // still names the socket this server bound.
  ~ChannelSocketServer();

  ChannelSocketServer(const ChannelSocketServer&) = delete;
  ChannelSocketServer& operator=(const ChannelSocketServer&) = delete;

  // Main thread. No connection is accepted from now on, and the path is
  // unlinked when it still names the socket this server bound; open
  // connections are still served, so replies already on their way reach them.
  void stopListening();

  // Connections being served now (for tests and diagnostics).
  std::size_t connectionCount() const;
  // Input held across all connections, allowances included (for tests).
  std::size_t bufferedInputBytes() const;
  // The connection bound in force now: the configured one, lowered to what
  // the descriptor limit leaves after the reserve.
  std::size_t connectionBound() const;

 private:
  ChannelSocketServer() = default;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace talven::platform::flutter
