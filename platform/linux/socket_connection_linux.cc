// The channel connection's Linux side: one accepted socket and the
// main-context sources that watch it for its SocketConnection.
#include "platform/linux/socket_connection_linux.h"

#include <glib-unix.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>

#include "platform/linux/host_main_context_linux.h"
#include "platform/posix_call.h"
#include "platform/unix_socket.h"

namespace talven::platform::flutter {

guint watchChannelDescriptor(int descriptor, GIOCondition condition, GUnixFDSourceFunc callback, gpointer data) {
  return addHostDescriptorWatch(descriptor, condition, callback, data, true);
}

void removeChannelSource(guint& source) { removeHostSource(std::exchange(source, 0)); }

namespace {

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
      removeChannelSource(source);
      return;
    }
    if (source != 0 || !socket_) return;
    switch (watch) {
      case Watch::readable:
        source = watchChannelDescriptor(socket_.get(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                        &GlibConnectionIo::onReadable, this);
        break;
      case Watch::writable:
        source = watchChannelDescriptor(socket_.get(), G_IO_OUT, &GlibConnectionIo::onWritable, this);
        break;
      case Watch::hangUp:
        source = watchChannelDescriptor(socket_.get(), static_cast<GIOCondition>(G_IO_HUP | G_IO_ERR),
                                        &GlibConnectionIo::onHangUp, this);
        break;
      case Watch::resume:
        source = addHostIdle(G_PRIORITY_DEFAULT_IDLE, &GlibConnectionIo::onResume, this, nullptr);
        break;
    }
  }

  void setFrameTimer(std::optional<Duration> after) override {
    removeChannelSource(frameTimerSource_);
    if (!after || !socket_) return;
    // Rounded up, so the limit is never cut short.
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(*after).count();
    const auto clamped = std::clamp<std::int64_t>(milliseconds, 0, std::numeric_limits<guint>::max());
    frameTimerSource_ = addHostTimeout(static_cast<guint>(clamped), &GlibConnectionIo::onFrameTimeLimit, this, nullptr);
  }

  void close() override {
    removeChannelSource(frameTimerSource_);
    removeChannelSource(readSource_);
    removeChannelSource(writeSource_);
    removeChannelSource(hangUpSource_);
    removeChannelSource(resumeSource_);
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

std::unique_ptr<ConnectionIo> makeConnectionIo(UniqueFd socket) {
  return std::make_unique<GlibConnectionIo>(std::move(socket));
}

}  // namespace talven::platform::flutter
