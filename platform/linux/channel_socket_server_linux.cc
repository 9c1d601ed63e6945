// The channel socket served on the GLib main loop: one non-blocking listener
// whose accepted connections platform/linux/socket_connection_linux.cc watches.
#include <glib-unix.h>
#include <glib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "platform/file_system.h"
#include "platform/flutter/socket_connection.h"
#include "platform/flutter/channel_socket_server.h"
#include "platform/linux/host_main_context_linux.h"
#include "platform/linux/socket_connection_linux.h"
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
  removeChannelSource(acceptSource);
  removeChannelSource(acceptPauseSource);
  listener.reset();
}

void ChannelSocketServer::State::watchListener() {
  acceptSource = watchChannelDescriptor(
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
    pool.admit(makeConnectionIo(std::move(socket)), connectionBound());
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
  removeChannelSource(acceptSource);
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
