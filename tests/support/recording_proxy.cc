#include "tests/support/recording_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "platform/posix_call.h"

namespace talven::testing {
namespace {

// A request line longer than this is no browser's; the connection is dropped.
constexpr std::size_t kMaximumRequestLine = 16384;

constexpr char kPage[] = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
constexpr char kTunnelRefused[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct Connection {
  platform::UniqueFd socket;
  std::string received;
};

}  // namespace

RecordingProxy::RecordingProxy() {
  listening_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int pipe[2];
  if (!listening_ || ::bind(listening_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listening_.get(), 128) != 0 ||
      ::getsockname(listening_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "the proxy cannot listen: " << std::strerror(errno);
    return;
  }
  stopReading_.reset(pipe[0]);
  stopWriting_.reset(pipe[1]);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RecordingProxy::~RecordingProxy() {
  if (thread_.joinable()) {
    stopWriting_.reset();  // the end of the pipe stops the thread
    thread_.join();
  }
}

bool RecordingProxy::askedFor(const std::string& host) const {
  const std::string wanted = "GET http://" + host + "/ ";
  std::lock_guard lock(mutex_);
  for (const auto& line : requestLines_) {
    if (line.starts_with(wanted)) return true;
  }
  return false;
}

std::vector<std::string> RecordingProxy::requestLines() const {
  std::lock_guard lock(mutex_);
  return requestLines_;
}

void RecordingProxy::serve() {
  std::vector<Connection> connections;
  for (;;) {
    std::vector<pollfd> waiting{{stopReading_.get(), POLLIN, 0}, {listening_.get(), POLLIN, 0}};
    for (const auto& connection : connections) waiting.push_back({connection.socket.get(), POLLIN, 0});
    if (platform::retryOnInterrupt([&] { return ::poll(waiting.data(), waiting.size(), -1); }) < 0) return;
    if (waiting[0].revents != 0) return;

    // Connections are read before new ones are taken, so that the indices
    // of `waiting` still match them.
    for (std::size_t index = connections.size(); index-- > 0;) {
      if (waiting[index + 2].revents == 0) continue;
      Connection& connection = connections[index];
      char buffer[4096];
      const ssize_t count =
          platform::retryOnInterrupt([&] { return ::read(connection.socket.get(), buffer, sizeof buffer); });
      if (count < 0 && errno == EAGAIN) continue;
      if (count > 0) connection.received.append(buffer, static_cast<std::size_t>(count));
      const std::size_t end = connection.received.find('\n');
      if (end != std::string::npos) {
        std::string line = connection.received.substr(0, end);
        if (line.ends_with('\r')) line.pop_back();
        const std::string answer = line.starts_with("CONNECT ") ? kTunnelRefused : kPage;
        {
          std::lock_guard lock(mutex_);
          requestLines_.push_back(line);
        }
        // The answer is far smaller than any socket buffer: it goes at once
        // or the client has gone already.
        ::send(connection.socket.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      } else if (count > 0 && connection.received.size() <= kMaximumRequestLine) {
        continue;
      }
      connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
    }

    if (waiting[1].revents != 0) {
      for (;;) {
        const int accepted = ::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted < 0) break;
        connections.push_back({platform::UniqueFd(accepted), ""});
      }
    }
  }
}

}  // namespace talven::testing
