// The connection rules driven by a socket and loop of the test's own, where
// every read, write and watch is in its hands: the request bound, the shared
// input, the order of replies and which connection makes room.
#include "platform/flutter/socket_connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace talven::platform::flutter {
namespace {

using Watch = ConnectionIo::Watch;

// What the test sees of one fake socket, and sets for it; it outlives the
// socket, which the connection drops when it closes.
struct FakeSocketState {
  Bytes incoming;               // arrived, not read yet
  bool peerEnded = false;       // once incoming is read, a receive sees the end
  std::size_t sendRoom = std::numeric_limits<std::size_t>::max();  // bytes a send may take
  Bytes sent;
  std::set<Watch> watches;
  // The frame timer as last set (none: not running), and how often it was started.
  std::optional<Duration> frameTimer;
  int frameTimerStarts = 0;
  bool closed = false;
  SocketConnection* connection = nullptr;
};

class FakeSocket : public ConnectionIo {
 public:
  explicit FakeSocket(std::shared_ptr<FakeSocketState> state) : state_(std::move(state)) {}
  void attach(SocketConnection& connection) override { state_->connection = &connection; }
  SocketTransfer receive(std::span<std::uint8_t> into) override {
    if (state_->incoming.empty()) return state_->peerEnded ? SocketTransfer{} : SocketTransfer{0, true};
    const std::size_t count = std::min(into.size(), state_->incoming.size());
    std::copy_n(state_->incoming.begin(), count, into.begin());
    state_->incoming.erase(state_->incoming.begin(), state_->incoming.begin() + static_cast<std::ptrdiff_t>(count));
    return {count};
  }
  SocketTransfer send(std::span<const std::uint8_t> bytes) override {
    const std::size_t count = std::min(bytes.size(), state_->sendRoom);
    if (count == 0) return {0, true};
    state_->sendRoom -= count;
    state_->sent.insert(state_->sent.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
    return {count};
  }
  bool hasUnreadInput() override { return !state_->incoming.empty(); }
  void setWatch(Watch watch, bool on) override {
    if (on) {
      state_->watches.insert(watch);
    } else {
      state_->watches.erase(watch);
    }
  }
  void setFrameTimer(std::optional<Duration> after) override {
    state_->frameTimer = after;
    if (after) ++state_->frameTimerStarts;
  }
  void close() override {
    state_->closed = true;
    state_->watches.clear();
    state_->frameTimer.reset();
  }

 private:
  std::shared_ptr<FakeSocketState> state_;
};

Bytes requestFrame(std::uint32_t requestId, const std::string& message) {
  return *encodeRequestFrame(requestId, "c", Bytes(message.begin(), message.end()));
}

// The replies in the order their frames were written, each checked whole.
std::vector<std::pair<std::uint32_t, std::string>> repliesIn(const Bytes& stream) {
  std::vector<std::pair<std::uint32_t, std::string>> replies;
  std::span<const std::uint8_t> rest(stream);
  for (;;) {
    const auto scan = scanFrame(rest);
    if (scan.status != FrameScan::Status::complete) break;
    const auto reply = decodeReplyBody(scan.body);
    if (!reply) break;
    replies.emplace_back(reply->requestId, std::string(reply->reply.begin(), reply->reply.end()));
    rest = rest.subspan(scan.frameBytes);
  }
  EXPECT_TRUE(rest.empty()) << "a reply frame was cut or malformed";
  return replies;
}

class SocketConnectionTest : public ::testing::Test {
 protected:
  SocketConnectionTest() {
    messenger_.setMessageHandler("c", [this](const Bytes& message, BinaryReply reply,
                                             const std::shared_ptr<MessageSender>&) {
      received_.emplace_back(message.begin(), message.end());
      held_.push_back(std::move(reply));
    });
  }

  // A served connection; the pool holds it, the test its socket's state.
  std::shared_ptr<FakeSocketState> connect(ConnectionPool& pool, std::size_t bound = 100) {
    auto state = std::make_shared<FakeSocketState>();
    pool.admit(std::make_unique<FakeSocket>(state), bound);
    return state;
  }

  // The loop: runs the event whose watch is on, as it would be scheduled.
  static void resume(FakeSocketState& socket) {
    ASSERT_TRUE(socket.watches.erase(Watch::resume));
    socket.connection->onResume();
  }

  // The loop: the frame timer fires.
  static void expireFrame(FakeSocketState& socket) {
    ASSERT_TRUE(socket.frameTimer) << "no frame timer runs";
    socket.frameTimer.reset();
    socket.connection->onFrameTimeLimit();
  }

  static void answer(BinaryReply& reply, const std::string& text) { reply(Bytes(text.begin(), text.end())); }

  BinaryMessenger messenger_;
  std::vector<std::string> received_;
  std::vector<BinaryReply> held_;
};

// At the bound a connection is not read, and frames it already sent wait
// until a reply is written; a reply still unsent counts as unanswered.
TEST_F(SocketConnectionTest, RequestBoundHoldsFurtherFramesUntilRepliesAreWritten) {
  ConnectionPool pool(messenger_, {.maximumUnansweredRequests = 2});
  auto socket = connect(pool);
  EXPECT_TRUE(socket->watches.contains(Watch::readable));
  for (std::uint32_t id = 1; id <= 3; ++id) {
    const Bytes frame = requestFrame(id, std::string("m").append(std::to_string(id)));
    socket->incoming.insert(socket->incoming.end(), frame.begin(), frame.end());
  }
  socket->sendRoom = 0;
  socket->connection->onReadable(false);
  EXPECT_EQ(received_, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_FALSE(socket->watches.contains(Watch::readable));

  answer(held_[0], "r1");
  answer(held_[1], "r2");
  EXPECT_EQ(received_.size(), 2u) << "replies not yet written still count against the bound";
  EXPECT_TRUE(socket->watches.contains(Watch::writable));
  EXPECT_FALSE(socket->watches.contains(Watch::resume));

  socket->sendRoom = std::numeric_limits<std::size_t>::max();
  socket->connection->onWritable();
  EXPECT_FALSE(socket->watches.contains(Watch::writable));
  // The frame left over is dispatched from the loop, not from inside the write.
  EXPECT_EQ(received_.size(), 2u);
  resume(*socket);
  EXPECT_EQ(received_, (std::vector<std::string>{"m1", "m2", "m3"}));
  EXPECT_TRUE(socket->watches.contains(Watch::readable));
  answer(held_[2], "r3");
  EXPECT_EQ(repliesIn(socket->sent),
            (std::vector<std::pair<std::uint32_t, std::string>>{{1, "r1"}, {2, "r2"}, {3, "r3"}}));
}

// Replies go out in the order they were given, each frame whole, however
// the socket takes them a few bytes at a time.
TEST_F(SocketConnectionTest, RepliesAreWrittenWholeInTheOrderAnswered) {
  ConnectionPool pool(messenger_);
  auto socket = connect(pool);
  for (std::uint32_t id = 1; id <= 3; ++id) {
    const Bytes frame = requestFrame(id, "m");
    socket->incoming.insert(socket->incoming.end(), frame.begin(), frame.end());
  }
  socket->connection->onReadable(false);
  ASSERT_EQ(held_.size(), 3u);
  socket->sendRoom = 3;
  answer(held_[1], "second");
  answer(held_[2], "third");
  answer(held_[0], "first");
  for (int turn = 0; turn < 1000 && socket->watches.contains(Watch::writable); ++turn) {
    socket->sendRoom = 3;
    socket->connection->onWritable();
  }
  EXPECT_EQ(repliesIn(socket->sent), (std::vector<std::pair<std::uint32_t, std::string>>{
                                         {2, "second"}, {3, "third"}, {1, "first"}}));
  EXPECT_FALSE(socket->closed);
}

// Input past each connection's allowance comes from one shared budget: the
// read that would overdraw it closes the connection that made it, and a
// closed connection gives back all it held.
TEST_F(SocketConnectionTest, SharedInputBudgetClosesTheConnectionThatOverdrawsIt) {
  ConnectionPool pool(messenger_, {.inputAllowanceBytes = 16, .sharedInputBytes = 40});
  const Bytes large = requestFrame(7, std::string(30, 'x'));
  ASSERT_GT(large.size(), 40u);
  ASSERT_LE(large.size(), 16u + 40u) << "whole, the frame fits the budget";
  auto first = connect(pool);
  auto second = connect(pool);

  first->incoming.assign(large.begin(), large.begin() + 40);
  first->connection->onReadable(false);
  EXPECT_EQ(pool.inputBytesHeld, 40u);
  EXPECT_EQ(pool.sharedInputBytesHeld, 24u);

  second->incoming.assign(large.begin(), large.begin() + 40);
  second->connection->onReadable(false);
  EXPECT_TRUE(second->closed);
  EXPECT_FALSE(first->closed);
  EXPECT_EQ(pool.connections.size(), 1u);
  EXPECT_EQ(pool.inputBytesHeld, 40u);
  EXPECT_EQ(pool.sharedInputBytesHeld, 24u);

  first->incoming.assign(large.begin() + 40, large.end());
  first->connection->onReadable(false);
  EXPECT_EQ(received_, std::vector<std::string>{std::string(30, 'x')});
  EXPECT_EQ(pool.inputBytesHeld, 0u);
  EXPECT_EQ(pool.sharedInputBytesHeld, 0u);
}

// At the connection bound the connection idle longest (by its last
// activity, not its age) makes room; one with a request under way, or with
// bytes waiting unread, never does, and when none can the newcomer goes.
TEST_F(SocketConnectionTest, AtTheBoundTheLongestIdleConnectionMakesRoom) {
  ConnectionPool pool(messenger_);
  auto older = connect(pool, 2);
  auto newer = connect(pool, 2);
  const Bytes frame = requestFrame(1, "m");
  older->incoming = frame;
  older->connection->onReadable(false);
  answer(held_[0], "r");

  auto third = connect(pool, 2);
  EXPECT_TRUE(newer->closed) << "the connection idle longest is the one closed";
  EXPECT_FALSE(older->closed);
  EXPECT_FALSE(third->closed);

  older->incoming = requestFrame(2, "busy");
  older->connection->onReadable(false);  // a request under way: not idle
  third->incoming = frame;                // arrived, not read yet
  auto refused = connect(pool, 2);
  EXPECT_TRUE(refused->closed);
  EXPECT_EQ(refused->connection, nullptr) << "a refused socket is never served";
  EXPECT_FALSE(older->closed);
  EXPECT_FALSE(third->closed);
  EXPECT_EQ(pool.connections.size(), 2u);
}

// A frame that has begun must be whole within the time limit, counted from
// its first byte (more bytes of it do not start the time again); a frame
// that completes stops it, the next one's starts afresh, and a connection
// held at its request bound is waiting for the host, not the other way round.
TEST_F(SocketConnectionTest, AFrameNotWholeWithinTheTimeLimitClosesItsConnectionAlone) {
  ConnectionPool pool(messenger_, {.maximumUnansweredRequests = 1, .frameTimeLimit = std::chrono::seconds(10)});
  const Bytes frame = requestFrame(1, "m");

  auto idle = connect(pool);
  EXPECT_FALSE(idle->frameTimer) << "nothing begun, nothing timed";

  auto holder = connect(pool);
  holder->incoming.assign(frame.begin(), frame.begin() + 1);
  holder->connection->onReadable(false);
  EXPECT_EQ(holder->frameTimer, std::chrono::seconds(10));
  holder->incoming.assign(frame.begin() + 1, frame.end() - 1);
  holder->connection->onReadable(false);
  EXPECT_EQ(holder->frameTimerStarts, 1) << "a trickle of bytes does not buy more time";
  expireFrame(*holder);
  EXPECT_TRUE(holder->closed);
  EXPECT_TRUE(received_.empty());
  EXPECT_FALSE(idle->closed);

  auto completes = connect(pool);
  completes->incoming.assign(frame.begin(), frame.end() - 1);
  completes->connection->onReadable(false);
  ASSERT_TRUE(completes->frameTimer);
  // Its last byte, and the first of the next frame: that one's time starts anew.
  completes->incoming.assign(frame.end() - 1, frame.end());
  completes->incoming.push_back(frame.front());
  completes->connection->onReadable(false);
  EXPECT_EQ(received_, std::vector<std::string>{"m"});
  // At the request bound (one unanswered) nothing is read, so no time runs.
  EXPECT_FALSE(completes->frameTimer);
  answer(held_[0], "r");
  EXPECT_EQ(completes->frameTimer, std::chrono::seconds(10));
  EXPECT_EQ(completes->frameTimerStarts, 2);
  completes->incoming.assign(frame.begin() + 1, frame.end());
  completes->connection->onReadable(false);
  EXPECT_EQ(received_, (std::vector<std::string>{"m", "m"}));
  answer(held_[1], "r");
  EXPECT_FALSE(completes->frameTimer) << "the frame completed: no time runs";
  EXPECT_FALSE(completes->closed);
  EXPECT_EQ(repliesIn(completes->sent), (std::vector<std::pair<std::uint32_t, std::string>>{{1, "r"}, {1, "r"}}));
}

// Connections never take the descriptors the quit keeps, whatever holds the
// rest (cores above all): while the reserve and its spare of two lack
// descriptors with the newcomer's socket open, the connections idle longest
// give their places, one a descriptor missing, and when none is idle the
// newcomer is closed; so is it when the count itself cannot be made.
TEST_F(SocketConnectionTest, ConnectionsNeverTakeTheQuitsDescriptorReserve) {
  ConnectionPool pool(messenger_, {.descriptorsKeptForTheQuit = 10});
  std::size_t unused = 100;
  pool.unusedDescriptors = [&]() -> ErrorOr<std::size_t> { return unused; };
  auto first = connect(pool);
  auto second = connect(pool);
  auto third = connect(pool);
  unused = 12;
  auto fourth = connect(pool);
  EXPECT_FALSE(fourth->closed) << "the reserve and its spare are still free";
  EXPECT_FALSE(first->closed);

  unused = 10;
  auto fifth = connect(pool);
  EXPECT_TRUE(first->closed);
  EXPECT_TRUE(second->closed);
  EXPECT_FALSE(third->closed);
  EXPECT_FALSE(fifth->closed);

  for (auto* busy : {&third, &fourth, &fifth}) {
    (*busy)->incoming = requestFrame(1, "m");
    (*busy)->connection->onReadable(false);
  }
  unused = 11;
  auto refused = connect(pool);
  EXPECT_TRUE(refused->closed);
  EXPECT_EQ(refused->connection, nullptr) << "a refused socket is never served";
  EXPECT_EQ(pool.connections.size(), 3u) << "busy connections keep their places";

  pool.unusedDescriptors = [] { return ErrorOr<std::size_t>::failure(EMFILE); };
  EXPECT_TRUE(connect(pool)->closed);
  EXPECT_EQ(pool.connections.size(), 3u);
}

// A client may end its sending side after whole frames and still get its
// replies; ending inside a frame, or hanging up, closes the connection.
TEST_F(SocketConnectionTest, EndOfInputKeepsTheConnectionOnlyForWholeFrames) {
  ConnectionPool pool(messenger_);
  const Bytes frame = requestFrame(1, "m");

  auto whole = connect(pool);
  whole->incoming = frame;
  whole->peerEnded = true;
  whole->connection->onReadable(false);
  whole->connection->onReadable(false);  // a short read ends a turn; the end comes on the next
  EXPECT_FALSE(whole->closed);
  EXPECT_FALSE(whole->watches.contains(Watch::readable));
  EXPECT_TRUE(whole->watches.contains(Watch::hangUp));
  answer(held_[0], "r");
  EXPECT_EQ(repliesIn(whole->sent), (std::vector<std::pair<std::uint32_t, std::string>>{{1, "r"}}));
  EXPECT_TRUE(whole->closed) << "closed once its last reply is written";

  auto cut = connect(pool);
  cut->incoming.assign(frame.begin(), frame.end() - 1);
  cut->peerEnded = true;
  cut->connection->onReadable(false);
  cut->connection->onReadable(false);
  EXPECT_TRUE(cut->closed);

  auto gone = connect(pool);
  gone->peerEnded = true;
  gone->connection->onReadable(true);
  EXPECT_TRUE(gone->closed);
  EXPECT_TRUE(pool.connections.empty());
}

TEST(ConnectionBound, IsLoweredToWhatTheDescriptorLimitLeavesAfterTheReserve) {
  const ChannelSocketServerBounds bounds{.maximumConnections = 256, .reservedDescriptors = 128};
  const struct {
    std::optional<std::uint64_t> limit;
    std::size_t bound;
  } cases[] = {{std::nullopt, 256}, {1024, 256}, {300, 172}, {100, 50}, {1, 1}, {0, 0}};
  for (const auto& testCase : cases) {
    EXPECT_EQ(connectionBoundFor(bounds, testCase.limit), testCase.bound)
        << (testCase.limit ? std::to_string(*testCase.limit) : "unlimited");
  }
}

}  // namespace
}  // namespace talven::platform::flutter
