// The channel client's connection and waits.
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <thread>

#include "platform/error_or.h"
#include "platform/flutter/channel_client.h"
#include "platform/unix_socket.h"

namespace talven::platform::flutter {

namespace {

// How long to wait before trying again while the listener's backlog is full.
constexpr auto kBacklogRetryInterval = std::chrono::milliseconds(2);

}  // namespace

bool ChannelClient::connect(const std::string& path, Deadline deadline) {
  socket_.reset();
  input_.clear();
  if (!fitsUnixSocketAddress(path)) return fail("socket path is too long: " + path);
  for (;;) {
    auto socket = connectUnixSocket(path, UnixSocketKind::stream);
    if (socket) {
      socket_ = std::move(*socket);
      return true;
    }
    // A Unix socket refuses at once with EAGAIN while the backlog is full.
    if (socket.error() != EAGAIN) return fail("cannot connect to " + path + ": " + errorDescription(socket.error()));
    if (std::chrono::steady_clock::now() + kBacklogRetryInterval >= deadline) {
      return fail("timed out connecting to " + path);
    }
    std::this_thread::sleep_for(kBacklogRetryInterval);
  }
}

bool ChannelClient::waitUntil(Readiness readiness, Deadline deadline) {
  pollfd entry{};
  entry.fd = socket_.get();
  entry.events = readiness == Readiness::readable ? POLLIN : POLLOUT;
  for (;;) {
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) return fail("timed out waiting for the host");
    // Rounded up, so a wait never ends just short of the deadline and spins;
    // a far deadline is waited for a poll's longest at a time.
    const auto pollMilliseconds = std::min<std::int64_t>(remaining.count(), std::numeric_limits<int>::max() - 1);
    const int result = ::poll(&entry, 1, static_cast<int>(pollMilliseconds) + 1);
    if (result > 0) return true;
    if (result < 0 && errno != EINTR) return fail("cannot wait for the host: " + errorDescription(errno));
  }
}

}  // namespace talven::platform::flutter
