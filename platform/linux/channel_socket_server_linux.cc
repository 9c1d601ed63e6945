// The channel socket served on the GLib main loop: one non-blocking listener
// and non-blocking connections, each watched by main-context sources.
#include <glib-unix.h>
#include <glib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "platform/file_system.h"
#include "platform/flutter/socket_connection.h"
#include "platform/flutter/channel_socket_server.h"
#include "platform/linux/host_main_context_linux.h"
#include "platform/posix_call.h"
#include "platform/unique_fd.h"
#include "platform/unix_socket.h"

namespace talven::platform::flutter {

namespace {

constexpr std::uint32_t kSocketMode = 0600;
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
// runs the loop from inside a callback, and each connection refuses to
// enter an event twice, so the watches may recurse.
guint watchDescriptor(int descriptor, GIOCondition condition, GUnixFDSourceFunc callback, gpointer data) {
  return addHostDescriptorWatch(descriptor, condition, callback, data, true);
}

void removeSource(guint& source) { removeHostSource(std::exchange(source, 0)); }

// One accepted socket and its main-context sources.
class GlibConnectionIo : public ConnectionIo {
 public:
  explicit GlibConnectionIo(UniqueFd socket) : socket_(std::move(socket)) {}
  ~GlibConnectionIo() override { close(); }
  GlibConnectionIo(const GlibConnectionIo&) = delete;
  GlibConnectionIo& operator=(const GlibConnectionIo&) = delete;

  void attach(SocketConnection& connection) override { connection_ = &connection; }

  SocketTransfer receive(std::span<std::uint8_t> into) override { return receiveWithoutWaiting(socket_.get(), into); }
  SocketTransfer send(std::span<const std::uint8_t> bytes) override { return sendWithoutWaiting(socket_.get(), bytes); }

  bool hasUnreadInput() override {
    std::uint8_t byte = 0;
    return retryOnInterrupt([&] { return ::recv(socket_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT); }) > 0;
  }

  void setWatch(Watch watch, bool on) override {
    guint& source = sourceOf(watch);
    if (!on) {
      removeSource(source);
      return;
    }
    if (source != 0 || !socket_) return;
    switch (watch) {
      case Watch::readable:
        source = watchDescriptor(socket_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                 &GlibConnectionIo::onReadable, this);
        break;
      case Watch::writable:
        source = watchDescriptor(socket_.get(), G_IO_OUT, &GlibConnectionIo::onWritable, this);
        break;
      case Watch::hangUp:
        source = watchDescriptor(socket_.get(), static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
                                 &GlibConnectionIo::onHangUp, this);
        break;
      case Watch::resume:
        source = addHostIdle(G_PRIORITY_DEFAULT_IDLE, &GlibConnectionIo::onResume, this, nullptr);
        break;
    }
  }

  void setFrameTimer(std::optional<Duration> after) override {
    removeSource(frameTimerSource_);
    if (!after || !socket_) return;
    // Rounded up, so the limit is never cut short.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(*after).count();
    const auto clamped = std::clamp<std::int64_t>(milliseconds, 0, std::numeric_limits<guint>::max());
    frameTimerSource_ = addHostTimeout(static_cast<guint>(clamped), &GlibConnectionIo::onFrameTimeLimit, this, nullptr);
  }

  void close() override {
    removeSource(frameTimerSource_);
    removeSource(readSource_);
    removeSource(writeSource_);
    removeSource(hangUpSource_);
    removeSource(resumeSource_);
    socket_.reset();
  }

 private:
  guint& sourceOf(Watch watch) {
    switch (watch) {
      case Watch::readable: return readSource_;
      case Watch::writable: return writeSource_;
      case Watch::hangUp: return hangUpSource_;
      case Watch::resume: break;
    }
    return resumeSource_;
  }

  // Removing a source from inside its own callback has already ended it, so
  // the descriptor watches always ask to continue.
  static gboolean onReadable(gint, GIOCondition condition, gpointer data) {
    static_cast<GlibConnectionIo*>(data)->connection_->onReadable((condition & (G_IO_HUP | G_IO_ERR)) != 0);
    return G_SOURCE_CONTINUE;
  }
  static gboolean onWritable(gint, GIOCondition, gpointer data) {
    static_cast<GlibConnectionIo*>(data)->connection_->onWritable();
    return G_SOURCE_CONTINUE;
  }
  static gboolean onHangUp(gint, GIOCondition, gpointer data) {
    static_cast<GlibConnectionIo*>(data)->connection_->onHangUp();
    return G_SOURCE_CONTINUE;
  }
  static gboolean onFrameTimeLimit(gpointer data) {
    auto* io = static_cast<GlibConnectionIo*>(data);
    io->frameTimerSource_ = 0;
    io->connection_->onFrameTimeLimit();
    return G_SOURCE_REMOVE;
  }
  static gboolean onResume(gpointer data) {
    auto* io = static_cast<GlibConnectionIo*>(data);
    io->resumeSource_ = 0;
    io->connection_->onResume();
    return G_SOURCE_REMOVE;
  }

  UniqueFd socket_;
  SocketConnection* connection_ = nullptr;
  guint readSource_ = 0;
  guint writeSource_ = 0;
  guint hangUpSource_ = 0;  // once the peer has ended its sending side
  guint resumeSource_ = 0;  // dispatches frames left over at the request bound
  guint frameTimerSource_ = 0;  // closes a connection whose frame takes too long
};

}  // namespace

struct ChannelSocketServer::State {
  explicit State(BinaryMessenger& messenger, const ChannelSocketServerBounds& bounds) : pool(messenger, bounds) {}
  ~State();

  void watchListener();
  void acceptPending();
  void pauseAccepting();
  void stopListening();
  std::size_t connectionBound() const;

  std::string path;
  // Its entry goes with it, only while it is still our socket.
  std::optional<BoundUnixSocket> listener;
  guint acceptSource = 0;
  guint acceptPauseSource = 0;
  bool accepting = false;  // the listener's callback is under way
  ConnectionPool pool;
};


ChannelSocketServer::State::~State() { stopListening(); }

void ChannelSocketServer::State::stopListening() {
  removeSource(acceptSource);
  removeSource(acceptPauseSource);
  listener.reset();
}

void ChannelSocketServer::State::watchListener() {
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

void ChannelSocketServer::State::acceptPending() {
  for (;;) {
    UniqueFd socket(retryOnInterrupt(
        [&] { return ::accept4(listener->descriptor(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC); }));
    if (!socket) {
      if (wouldBlock(errno)) return;
      if (errno == ECONNABORTED) continue;
      pauseAccepting();
      return;
    }
    // Another user's connection closes here, before a byte of it is read.
    if (!isPeerOfEffectiveUser(socket.get())) continue;
    pool.admit(std::make_unique<GlibConnectionIo>(std::move(socket)), connectionBound());
  }
}

std::size_t ChannelSocketServer::State::connectionBound() const {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return connectionBoundFor(pool.bounds, std::nullopt);
  }
  return connectionBoundFor(pool.bounds, static_cast<std::uint64_t>(limit.rlim_cur));
}

void ChannelSocketServer::State::pauseAccepting() {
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

std::unique_ptr<ChannelSocketServer> ChannelSocketServer::listen(const std::string& path, BinaryMessenger& messenger,
                                                         const ChannelSocketServerBounds& bounds) {
  auto listener = BoundUnixSocket::bind(path, UnixSocketKind::stream, kSocketMode);
  if (!listener || ::listen(listener->descriptor(), SOMAXCONN) != 0) return nullptr;
  auto state = std::make_unique<State>(messenger, bounds);
  state->path = path;
  state->listener = std::move(*listener);
  state->watchListener();

  std::unique_ptr<ChannelSocketServer> server(new ChannelSocketServer());
  server->state_ = std::move(state);
  return server;
}

ChannelSocketServer::~ChannelSocketServer() = default;

void ChannelSocketServer::stopListening() { state_->stopListening(); }

std::size_t ChannelSocketServer::connectionCount() const { return state_->pool.connections.size(); }

std::size_t ChannelSocketServer::bufferedInputBytes() const { return state_->pool.inputBytesHeld; }

std::size_t ChannelSocketServer::connectionBound() const { return state_->connectionBound(); }

}  // namespace talven::platform::flutter
