// Hostile clients of a real host's channel socket: floods of calls, crowds
// of connections and of half-sent large frames. Whatever one client does,
// another is answered, the host's memory stays bounded and a quit still
// puts the system proxy back.
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/flutter/channel_frame.h"
#include "platform/unique_fd.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/test_support.h"

namespace talven::app {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::Bytes;
using platform::UniqueFd;
using platform::flutter::EncodableMap;
using platform::flutter::EncodableValue;

constexpr char kChannel[] = "talven/core_process";

// AddressSanitizer keeps freed memory in quarantine and gives little of it
// back, and ThreadSanitizer keeps shadow memory for every byte touched, so in
// such builds the host's resident memory measures the sanitizer, not the
// host; its bounds are checked in the other builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryIsTheHosts = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentMemoryIsTheHosts = false;
#else
constexpr bool kResidentMemoryIsTheHosts = true;
#endif
#else
constexpr bool kResidentMemoryIsTheHosts = true;
#endif
constexpr std::size_t kMebibyte = 1 << 20;

Bytes requestFrame(std::uint32_t id, const std::string& method, const EncodableValue& arguments = {}) {
  return platform::flutter::encodeRequestFrame(id, kChannel, platform::flutter::encodeMethodCall({method, arguments}))
      .value();
}

// A call whose work on the operation queue is a lock and a lookup.
Bytes cheapCallMessage() {
  return platform::flutter::encodeMethodCall(
      {"endProxyLifecycleTransaction", EncodableValue(EncodableMap{{EncodableValue("token"), EncodableValue("unknown")}})});
}
Bytes cheapCall(std::uint32_t id) { return platform::flutter::encodeRequestFrame(id, kChannel, cheapCallMessage()).value(); }

// A call whose work runs the network settings tool: a process each time.
Bytes slowCall(std::uint32_t id) { return requestFrame(id, "listNetworkServiceIdentities"); }

// A blocking connection whose sends and receives give up after a while.
UniqueFd connectBlocking(const std::string& path) { return testing::connectBlockingUnixSocket(path, std::chrono::seconds(1)); }

// Bytes sent on `connection` that its peer has not read yet (or, for a
// connection not yet accepted, not yet taken off its listener).
std::size_t unreadBytes(int connection) {
  int count = 0;
  if (::ioctl(connection, SIOCOUTQ, &count) != 0) return 0;
  return static_cast<std::size_t>(count);
}

// Connections to the socket at `path` that its listener has not accepted
// yet: /proc/net/unix lists them in the connecting state (02) under the
// listener's path.
int connectionsWaitingToBeAccepted(const std::string& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  int waiting = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, name;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> name;
    if (state == "02" && name == path) ++waiting;
  }
  return waiting;
}

// Resident memory of a process, in bytes.
std::size_t residentBytes(pid_t pid) {
  const std::string status = testing::readFile("/proc/" + std::to_string(pid) + "/status");
  const auto line = status.find("VmRSS:");
  if (line == std::string::npos) return 0;
  return std::stoull(status.substr(line + 6)) * 1024;
}

// One client that pipelines calls as fast as the host takes them, and reads
// (and throws away) whatever comes back, until stopped.
class Flooder {
 public:
  enum class Replies { read, leftUnread };
  Flooder(const std::string& path, Bytes (*makeCall)(std::uint32_t), Replies replies = Replies::read)
      : socket_(connectBlocking(path)) {
    for (std::uint32_t id = 0; id < kBatch; ++id) {
      const Bytes frame = makeCall(id);
      batch_.insert(batch_.end(), frame.begin(), frame.end());
    }
    frameBytes_ = batch_.size() / kBatch;
    writer_ = std::thread([this] {
      std::size_t offset = 0;
      while (!stop_) {
        const ssize_t sent = ::send(socket_.get(), batch_.data() + offset, batch_.size() - offset, MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (sent <= 0) return;
        bytesSent_ += static_cast<std::size_t>(sent);
        offset = (offset + static_cast<std::size_t>(sent)) % batch_.size();
      }
    });
    if (replies == Replies::leftUnread) return;
    reader_ = std::thread([this] {
      std::vector<std::uint8_t> buffer(64 * 1024);
      while (!stop_) {
        const ssize_t count = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (count <= 0) return;
      }
    });
  }
  ~Flooder() { stop(); }
  bool connected() const { return socket_.valid(); }
  std::size_t callsSent() const { return bytesSent_ / frameBytes_; }
  // The host has stopped reading this client: what it has sent unread fills
  // half the socket's buffer, which a reader that keeps up never lets happen.
  bool hostStoppedReading() const {
    int bufferBytes = 0;
    socklen_t length = sizeof bufferBytes;
    if (::getsockopt(socket_.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, &length) != 0) return false;
    return unreadBytes(socket_.get()) >= static_cast<std::size_t>(bufferBytes) / 2;
  }
  // Ends the flood and closes the connection.
  void stop() {
    stop_ = true;
    if (socket_) ::shutdown(socket_.get(), SHUT_RDWR);
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
    socket_.reset();
  }

 private:
  static constexpr std::uint32_t kBatch = 1024;
  UniqueFd socket_;
  Bytes batch_;
  std::size_t frameBytes_ = 1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> bytesSent_{0};
  std::thread writer_;
  std::thread reader_;
};

class ChannelFloodTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Crowds of connections need descriptors on this side too.
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    writeNetworkState();
  }

  bool startHost(const testing::HostStartOptions& options = {}) {
    if (!sandbox.startHost(options)) return false;
    // Settled memory, after a few calls have warmed every path up.
    for (int index = 0; index < 20; ++index) {
      if (!sandbox.call("listNetworkServiceIdentities")) return false;
    }
    baselineBytes = residentBytes(sandbox.hostPid());
    return true;
  }

  // The interface's saved proxy and a Wi-Fi that now points at our listener.
  void writeNetworkState() {
    const json ours = {{"enabled", true}, {"server", "127.0.0.1"}, {"port", 7890}};
    const json services = json::array({{{"name", "Wi-Fi"},
                                        {"serviceID", "Wi-Fi-ID"},
                                        {"web", ours},
                                        {"secureWeb", ours},
                                        {"socks", ours}}});
    testing::writeFile(sandbox.networkSetupState(), json{{"services", services}, {"faults", json::array()}}.dump());
  }
  void writeSnapshot() {
    const json off = {{"enabled", false}, {"server", ""}, {"port", 0}};
    const json saved = {{"_ownedProxyHost", "127.0.0.1"},
                        {"_ownedProxyPort", 7890},
                        {"Wi-Fi", {{"web", off}, {"secureWeb", off}, {"socks", off}}}};
    const std::string talven = sandbox.dataHome() + "/TALVEN";
    ::mkdir(talven.c_str(), 0700);
    testing::writeFile(talven + "/system_proxy.json", saved.dump(), 0600);
  }
  bool proxyWasRestored() {
    const json state = json::parse(testing::readFile(sandbox.networkSetupState()));
    return state.at("services").at(0).at("web").at("enabled") == false;
  }

  // True when a call on a fresh connection is answered within `seconds`.
  bool anotherClientIsAnswered(double seconds) {
    platform::flutter::ChannelClient client;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                                 std::chrono::duration<double>(seconds));
    const bool answered = client.connect(sandbox.socketPath(), deadline) &&
                          [&] {
                            const auto reply = client.call(kChannel, cheapCallMessage(), deadline);
                            return reply && !reply->empty();
                          }();
    lastClientFailure = answered ? "" : client.failure();
    return answered;
  }

  // Waits until a flood has filled what the host takes in: the host stops
  // reading it, or (were the host to read without bound) the flood has sent
  // `farMoreCalls`, far more than the host could work off in a test's time.
  bool waitUntilTheFloodFillsTheHost(const Flooder& flooder, std::size_t farMoreCalls) {
    return testing::waitUntil(
        [&] { return flooder.hostStoppedReading() || flooder.callsSent() >= farMoreCalls; }, std::chrono::seconds(30));
  }

  std::size_t growthBytes() {
    const std::size_t now = residentBytes(sandbox.hostPid());
    return now > baselineBytes ? now - baselineBytes : 0;
  }
  // Waits up to `seconds` for the host's memory to come back near its baseline.
  bool memoryReturnsWithin(std::size_t slack, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (growthBytes() > slack) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  testing::HostSandbox sandbox;
  std::size_t baselineBytes = 0;
  // Why the last anotherClientIsAnswered was not answered.
  std::string lastClientFailure;
};

// While one client floods cheap calls, another is answered, the host's
// memory stays bounded, and it is given back once the flood ends.
TEST_F(ChannelFloodTest, AFloodOfCheapCallsLeavesOthersAnsweredAndMemoryBounded) {
  ASSERT_TRUE(startHost()) << sandbox.hostLog();
  Flooder flooder(sandbox.socketPath(), cheapCall);
  ASSERT_TRUE(flooder.connected());
  std::size_t peakGrowth = 0;
  const auto until = std::chrono::steady_clock::now() + 4s;
  int answered = 0;
  while (std::chrono::steady_clock::now() < until) {
    EXPECT_TRUE(anotherClientIsAnswered(10)) << "after " << flooder.callsSent() << " flooding calls: " << lastClientFailure << "\n" << sandbox.hostLog();
    ++answered;
    peakGrowth = std::max(peakGrowth, growthBytes());
  }
  const std::size_t sent = flooder.callsSent();
  peakGrowth = std::max(peakGrowth, growthBytes());
  flooder.stop();
  // Far past what one connection may have unanswered: a flood, however slow the build.
  EXPECT_GT(sent, 2'000u) << "the flood never got going";
  EXPECT_GT(answered, 0);
  if (kResidentMemoryIsTheHosts) {
    EXPECT_LT(peakGrowth, 32 * kMebibyte) << sent << " flooding calls";
    EXPECT_TRUE(memoryReturnsWithin(8 * kMebibyte, 20)) << "still " << growthBytes() << " bytes above the baseline";
  }
  EXPECT_TRUE(sandbox.hostIsRunning());
}

// A client that floods without reading its replies holds no more of the
// host than a few replies: it is simply no longer read.
TEST_F(ChannelFloodTest, AFloodThatLeavesItsRepliesUnreadKeepsMemoryBounded) {
  ASSERT_TRUE(startHost()) << sandbox.hostLog();
  Flooder flooder(sandbox.socketPath(), cheapCall, Flooder::Replies::leftUnread);
  ASSERT_TRUE(flooder.connected());
  // Served on while the flood goes on, until the host stops taking it.
  std::size_t peakGrowth = 0;
  std::size_t lastSent = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  const auto deadline = lastProgress + 30s;
  bool stalled = false;
  while (!stalled && std::chrono::steady_clock::now() < deadline) {
    EXPECT_TRUE(anotherClientIsAnswered(10)) << "after " << flooder.callsSent() << " flooding calls: " << lastClientFailure << "\n" << sandbox.hostLog();
    peakGrowth = std::max(peakGrowth, growthBytes());
    if (flooder.callsSent() != lastSent) {
      lastSent = flooder.callsSent();
      lastProgress = std::chrono::steady_clock::now();
    }
    stalled = std::chrono::steady_clock::now() - lastProgress > 1s;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(stalled) << "the host went on reading a client that reads nothing: " << flooder.callsSent() << " calls";
  if (kResidentMemoryIsTheHosts) {
    EXPECT_LT(peakGrowth, 4 * kMebibyte) << flooder.callsSent() << " flooding calls";
  }
  flooder.stop();
}

// Calls whose work is slow put at most a bounded queue ahead of another
// client's call.
TEST_F(ChannelFloodTest, AFloodOfSlowCallsLeavesOthersAnswered) {
  ASSERT_TRUE(startHost()) << sandbox.hostLog();
  Flooder flooder(sandbox.socketPath(), slowCall);
  ASSERT_TRUE(flooder.connected());
  ASSERT_TRUE(waitUntilTheFloodFillsTheHost(flooder, 20'000)) << flooder.callsSent() << " flooding calls";
  for (int index = 0; index < 3; ++index) {
    EXPECT_TRUE(anotherClientIsAnswered(30)) << "after " << flooder.callsSent() << " flooding calls";
  }
  flooder.stop();
}

// A quit that comes during a flood restores the proxy and ends the host
// promptly: it waits behind a bounded queue, not behind the flood.
TEST_F(ChannelFloodTest, AQuitDuringAFloodCompletesPromptly) {
  const struct {
    const char* what;
    Bytes (*makeCall)(std::uint32_t);
    std::size_t expectedCalls;
    // Far more calls than the quit could wait behind and still end promptly.
    std::size_t unboundedCalls;
  } cases[] = {{"cheap calls", cheapCall, 2'000, 200'000}, {"slow calls", slowCall, 100, 20'000}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    writeNetworkState();
    writeSnapshot();
    ASSERT_TRUE(startHost()) << sandbox.hostLog();
    Flooder flooder(sandbox.socketPath(), testCase.makeCall);
    ASSERT_TRUE(flooder.connected());
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (flooder.callsSent() < testCase.expectedCalls && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_GE(flooder.callsSent(), testCase.expectedCalls) << "the flood never got going";
    // A host without bounds would by then have taken in far more than it can
    // work off before the deadline below.
    EXPECT_TRUE(waitUntilTheFloodFillsTheHost(flooder, testCase.unboundedCalls)) << flooder.callsSent();
    EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
    flooder.stop();
    EXPECT_TRUE(proxyWasRestored());
  }
}

// A crowd of connections that only sit there cannot lock others out: at the
// bound the one idle longest makes room. A crowd whose every connection has a
// request under way keeps its places, and a newcomer is closed at once,
// unread, while those within the bound keep working.
TEST_F(ChannelFloodTest, AtTheBoundIdleConnectionsMakeRoomAndBusyOnesKeepTheirPlaces) {
  ASSERT_TRUE(startHost()) << sandbox.hostLog();
  const auto closedByHost = [](int connection) {
    std::uint8_t buffer[256];
    const ssize_t count = ::recv(connection, buffer, sizeof buffer, 0);
    return count == 0 || (count < 0 && errno == ECONNRESET);
  };
  const auto answered = [](int connection) {
    const Bytes frame = cheapCall(1);
    if (::send(connection, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) return false;
    std::uint8_t buffer[256];
    return ::recv(connection, buffer, sizeof buffer, 0) > 0;
  };
  {
    std::vector<UniqueFd> idle;
    for (int index = 0; index < 300; ++index) {
      idle.push_back(connectBlocking(sandbox.socketPath()));
      ASSERT_TRUE(idle.back()) << index;
    }
    EXPECT_TRUE(anotherClientIsAnswered(10)) << lastClientFailure;
    for (int index = 0; index < 40; ++index) EXPECT_TRUE(closedByHost(idle[index].get())) << "the oldest, " << index;
    for (int index = 100; index < 300; ++index) EXPECT_TRUE(answered(idle[index].get())) << "the newest, " << index;
  }

  // Every one holding a transaction open: none is idle. The sandbox's own
  // connection, idle since the warm-up calls, gives its place to the first.
  // (A frame half-sent holds a place too, but only for the frame time limit.)
  const Bytes begin = requestFrame(1, "beginProxyLifecycleTransaction");
  std::vector<UniqueFd> busy;
  int holding = 0;
  int refused = 0;
  for (int index = 0; index < 300; ++index) {
    busy.push_back(connectBlocking(sandbox.socketPath()));
    ASSERT_TRUE(busy.back()) << index;
    ::send(busy.back().get(), begin.data(), begin.size(), MSG_NOSIGNAL);
    std::uint8_t buffer[256];
    const ssize_t count = ::recv(busy.back().get(), buffer, sizeof buffer, 0);
    if (count > 0) ++holding;
    if (count == 0 || (count < 0 && (errno == ECONNRESET || errno == EPIPE))) ++refused;
  }
  EXPECT_EQ(holding, 256);
  EXPECT_EQ(refused, 300 - 256);
  EXPECT_FALSE(anotherClientIsAnswered(10)) << "a newcomer took the place of a busy connection";
  int served = 0;
  for (auto& connection : busy) {
    if (answered(connection.get())) ++served;
  }
  EXPECT_EQ(served, 256) << "those within the bound keep working";
  busy.resize(100);
  // The host learns of the closes as it serves them.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!anotherClientIsAnswered(5) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(anotherClientIsAnswered(10)) << "a freed place was not taken";
  EXPECT_TRUE(sandbox.hostIsRunning());
}

// A crowd of connections that each send one byte of a frame and never the
// rest locks nobody out for longer than the frame time limit: each is closed
// then, and a newcomer is served. (The one test that waits the real limit.)
TEST_F(ChannelFloodTest, ConnectionsHoldingABeganFrameAreClosedAtTheTimeLimitAndLetOthersIn) {
  ASSERT_TRUE(startHost()) << sandbox.hostLog();
  const Bytes frame = cheapCall(1);
  std::vector<UniqueFd> holders;
  for (int index = 0; index < 300; ++index) {
    holders.push_back(connectBlocking(sandbox.socketPath()));
    ASSERT_TRUE(holders.back()) << index;
    ::send(holders.back().get(), frame.data(), 1, MSG_NOSIGNAL);
  }
  const auto closedByHost = [](int connection) {
    std::uint8_t byte = 0;
    const ssize_t count = ::recv(connection, &byte, 1, MSG_DONTWAIT);
    return count == 0 || (count < 0 && errno == ECONNRESET);
  };
  EXPECT_TRUE(testing::waitUntil([&] { return anotherClientIsAnswered(5); }, std::chrono::seconds(90))) << lastClientFailure;
  EXPECT_TRUE(testing::waitUntil(
      [&] { return std::all_of(holders.begin(), holders.end(), [&](const UniqueFd& holder) { return closedByHost(holder.get()); }); },
      std::chrono::seconds(90)))
      << "a holder of a began frame kept its place";
  EXPECT_TRUE(sandbox.hostIsRunning());
}

// Crowds of half-sent frames of the largest size keep the host's memory
// bounded, and it is given back once they close.
TEST_F(ChannelFloodTest, ManyHalfSentLargeFramesKeepMemoryBounded) {
  ASSERT_TRUE(startHost()) << sandbox.hostLog();
  Bytes partial = cheapCall(1);
  const std::uint32_t length = platform::flutter::kMaximumFrameBytes;
  std::memcpy(partial.data(), &length, sizeof length);  // little-endian host
  partial.resize(platform::flutter::kFrameLengthBytes + length - 1, 0);
  std::vector<UniqueFd> holders;
  std::size_t peakGrowth = 0;
  for (int index = 0; index < 400; ++index) {
    holders.push_back(connectBlocking(sandbox.socketPath()));
    ASSERT_TRUE(holders.back()) << index;
    std::size_t offset = 0;
    while (offset < partial.size()) {
      const ssize_t sent = ::send(holders.back().get(), partial.data() + offset, partial.size() - offset, MSG_NOSIGNAL);
      if (sent <= 0) break;  // refused, or closed part-way
      offset += static_cast<std::size_t>(sent);
    }
    if (index % 50 == 0) peakGrowth = std::max(peakGrowth, growthBytes());
  }
  // The host has read all it will of every frame: what it did not read, it
  // refused with the connection, and the kernel dropped with it.
  EXPECT_TRUE(testing::waitUntil([&] {
    return std::all_of(holders.begin(), holders.end(), [](const UniqueFd& holder) { return unreadBytes(holder.get()) == 0; });
  }));
  peakGrowth = std::max(peakGrowth, growthBytes());
  EXPECT_TRUE(anotherClientIsAnswered(10)) << "the crowd locked others out";
  if (kResidentMemoryIsTheHosts) {
    EXPECT_LT(peakGrowth, 64 * kMebibyte);
  }
  holders.clear();
  EXPECT_TRUE(anotherClientIsAnswered(10));
  if (kResidentMemoryIsTheHosts) {
    EXPECT_TRUE(memoryReturnsWithin(8 * kMebibyte, 20)) << "still " << growthBytes() << " bytes above the baseline";
  }
}

// At a low descriptor limit, idle connections cannot take what the quit
// needs: it opens the saved proxy state, runs the network settings tool and
// puts the proxy back.
TEST_F(ChannelFloodTest, AtALowDescriptorLimitManyIdleConnectionsLeaveTheQuitAbleToRestoreTheProxy) {
  writeSnapshot();
  ASSERT_TRUE(startHost({.descriptorHardLimit = 160})) << sandbox.hostLog();
  std::vector<UniqueFd> idle;
  for (int index = 0; index < 200; ++index) {
    idle.push_back(connectBlocking(sandbox.socketPath()));
    ASSERT_TRUE(idle.back()) << index;
  }
  // Every connection the host will take has been taken.
  EXPECT_TRUE(testing::waitUntil([&] { return connectionsWaitingToBeAccepted(sandbox.socketPath()) == 0; }))
      << connectionsWaitingToBeAccepted(sandbox.socketPath()) << " not accepted";
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
  EXPECT_TRUE(proxyWasRestored()) << sandbox.hostLog();
}

}  // namespace
}  // namespace talven::app
