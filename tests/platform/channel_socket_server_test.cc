// The channel socket through real sockets and real clients, served on this
// thread's main loop while the clients run on threads of their own.
#include "platform/flutter/channel_socket_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "platform/flutter/channel_client.h"
#include "platform/flutter/method_channel.h"
#include "platform/main_queue.h"
#include "platform/unique_fd.h"
#include "platform/unix_socket.h"
#include "tests/support/syscall_failure.h"
#include "tests/support/test_support.h"

namespace talven::platform::flutter {
namespace {

using namespace std::chrono_literals;
using testing::waitUntil;

constexpr char kTestChannel[] = "test/channel";
// At 262144 bytes a reply, a few dozen unread replies cross the pending-output bound. The
// assertions in the test of the client that does not read tie this size to that bound, so changing
// it moves the counts sent there.
constexpr std::size_t kBigReplyBytes = 256 * 1024;

// The deadline is worked out afresh at each call, so each step of a test gets its own ten seconds
// instead of sharing one budget.
ChannelClient::Deadline soon() { return std::chrono::steady_clock::now() + 10s; }

Bytes callBytes(const std::string& method, const EncodableValue& arguments = EncodableValue()) {
  return encodeMethodCall(MethodCall{method, arguments});
}

Bytes requestFrame(std::uint32_t requestId, const std::string& channel, const Bytes& message) {
  // A message that cannot be framed fails the test here, yet the caller still gets bytes, then
  // empty, because a non-void helper cannot use a fatal assertion.
  auto frame = encodeRequestFrame(requestId, channel, message);
  EXPECT_TRUE(frame.has_value());
  return frame.value_or(Bytes());
}

// Builds a frame's length field by hand, so tests can send lengths the encoder would not produce:
// 8 becomes {8, 0, 0, 0} and 258 becomes {2, 1, 0, 0}.
Bytes littleEndian32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// The success value of a reply, or a description of what came instead.
EncodableValue successValue(const std::optional<Bytes>& reply) {
  // Each failure comes back as a text value, so a failed comparison prints what went wrong next to
  // what was expected. A test should therefore not echo one of these texts, since the two would
  // compare equal.
  if (!reply) return EncodableValue("no reply");
  if (reply->empty()) return EncodableValue("empty reply");
  const auto envelope = decodeEnvelope(*reply);
  if (!envelope || envelope->isError) return EncodableValue("not a success");
  return envelope->result;
}

// Runs `client` on a thread while this thread's main loop serves.
void whileServing(const std::function<void()>& client) {
  // A fatal assertion inside the client lambda returns from that lambda only, so the flag is still
  // set and the thread can be joined. The lines of the test after whileServing run even then.
  std::atomic<bool> done{false};
  std::thread thread([&] {
    client();
    done = true;
  });
  EXPECT_TRUE(runMainLoopUntil([&] { return done.load(); }, 60s)) << "the client did not finish";
  // The join has no time limit of its own, so whatever the client does must give up by itself;
  // hence the deadlines and socket time-outs used in the client lambdas.
  thread.join();
}

void serveBriefly() {
  // The condition is never met, so the loop runs for the full 50 ms and handles whatever is
  // already waiting for it.
  runMainLoopUntil([] { return false; }, 50ms);
}

// A blocking connection whose sends and receives give up after a while.
UniqueFd connectRaw(const std::string& path) { return testing::connectBlockingUnixSocket(path, std::chrono::seconds(10)); }

bool sendRaw(int socket, const Bytes& bytes) {
  // MSG_NOSIGNAL turns a send to a closed peer into an error; without it SIGPIPE would end the
  // whole test process. A partial send, as after a time-out, counts as a failure too.
  return ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

struct Drained {
  Bytes bytes;
  bool closedByPeer = false;  // end of stream or reset, not a time-out
};

Drained drainUntilClosed(int socket) {
  Drained drained;
  std::uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
    if (count > 0) {
      drained.bytes.insert(drained.bytes.end(), buffer, buffer + count);
      continue;
    }
    // The errno value is looked at only when recv has failed, since a count of zero settles the
    // question first. A receive that timed out sets another errno and leaves the flag false, which
    // is how callers tell a silent server from one that closed.
    drained.closedByPeer = count == 0 || errno == ECONNRESET;
    return drained;
  }
}

// Walks the stream from its start and stops at the first frame that is not complete. Two whole
// replies and half of a third give 2, and an empty stream gives 0.
std::size_t completeReplyFrames(const Bytes& stream) {
  std::size_t frames = 0;
  std::span<const std::uint8_t> rest(stream);
  for (;;) {
    const auto scan = scanFrame(rest, ChannelClient::kMaximumReplyBytes);
    if (scan.status != FrameScan::Status::complete) return frames;
    ++frames;
    rest = rest.subspan(scan.frameBytes);
  }
}

// True once the other end has closed, whether or not data is left to read.
bool hungUp(int socket) {
  // A zero time-out makes this a look, not a wait. POLLHUP is reported without being asked for and
  // means both directions are finished; a peer that merely ended its sending side raises POLLRDHUP
  // alone, which does not count here.
  pollfd entry{socket, POLLRDHUP, 0};
  return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLHUP) != 0;
}

// A stale socket entry: bound, then its descriptor closed.
void makeStaleSocket(const std::string& path) {
  // Closing a bound socket leaves its entry in the file system, and nothing listens behind it, so
  // a connection attempt is refused. That is the state a host leaves when it ends without cleaning
  // up.
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and one byte is held back, so the path stays terminated; a longer path
  // would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

// The handler installed in SetUp picks its behaviour by method name, and the tests steer the
// server through those names. It runs on the main loop's thread while clients run on others, so
// the counters and flags they share are atomic. The list of held replies is plain, because only
// the main thread touches it: clients answer what is held by calling "release" rather than by
// reaching into the list.
class ChannelSocketServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serveBriefly();  // the main context's own descriptors exist before anything is counted
    transport = ChannelSocketServer::listen(path, messenger);
    ASSERT_NE(transport, nullptr);
    // The channel object is a temporary; the handler stays registered with the messenger, which is
    // why later calls still reach it. The count goes up before the method is looked at, so unknown
    // methods count as well, and a count seen by a client may run ahead of the reply.
    MethodChannel(kTestChannel, messenger).setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
      ++handledCalls;
      if (call.method == "echo") {
        result.success(call.arguments);
      } else if (call.method == "later") {
        // Keeping the result leaves the request unanswered: its connection has a reply owed until
        // "release" or the test itself answers.
        held.push_back(std::move(result));
      } else if (call.method == "release") {
        // Earlier calls are answered before this one, so with request 1 held and request 3
        // releasing, the replies go out as 1, then 3.
        for (const auto& earlier : held) earlier.success("released");
        held.clear();
        result.success("released");
      } else if (call.method == "tie") {
        // What a handler keeps on a client's connection: it ends with it.
        result.sender()->tie("test", {.ended = [this] { ++endedTies; }, .holds = [this] { return tiesHold.load(); }});
        result.success("tied");
      } else if (call.method == "big") {
        ++bigCalls;
        result.success(std::string(kBigReplyBytes, 'x'));
      } else if (call.method == "fromAnotherThread") {
        // Answered only once the call after it has been handled, so the
        // answer comes late, from another thread, and out of order.
        const int answerAfter = handledCalls + 1;
        // The thread takes its own copy of the result, since the handler returns long before the
        // answer. If this is the first call counted, the count is 1 and the thread waits for 2, so
        // a test has to send another call on the test channel after it.
        answeringThreads.emplace_back([this, result, answerAfter] {
          waitUntil([&] { return handledCalls >= answerAfter; });
          result.success("from another thread");
        });
      } else {
        result.notImplemented();
      }
    });
  }

  void TearDown() override {
    // A std::thread destroyed while still joinable terminates the process, and these threads read
    // the fixture's counter, so they are joined before the members go.
    for (auto& thread : answeringThreads) thread.join();
  }

  // Members are destroyed in reverse order, so the transport ends before the messenger it was
  // given and before the directory that holds its socket.
  testing::TemporaryDirectory directory;
  std::string path = directory.file("channel.sock");
  BinaryMessenger messenger;
  std::unique_ptr<ChannelSocketServer> transport;
  std::vector<MethodResult> held;
  std::vector<std::thread> answeringThreads;
  std::atomic<int> handledCalls{0};
  std::atomic<int> bigCalls{0};
  std::atomic<int> endedTies{0};
  std::atomic<bool> tiesHold{true};
};

TEST_F(ChannelSocketServerTest, FramesRoundTripWholeAndInPieces) {
  whileServing([&] {
    ChannelClient client;
    ASSERT_TRUE(client.connect(path, soon())) << client.failure();
    EncodableMap map{{EncodableValue("number"), EncodableValue(7)},
                     {EncodableValue("list"), EncodableValue(EncodableList{true, EncodableValue()})}};
    const EncodableValue arguments[] = {EncodableValue(), EncodableValue(map),
                                        // spans many reads of the server
                                        EncodableValue(std::string(300 * 1024, 'y'))};
    for (const auto& argument : arguments) {
      EXPECT_EQ(successValue(client.call(kTestChannel, callBytes("echo", argument), soon())), argument);
    }

    // Two frames back to back, sent a byte at a time.
    Bytes stream = requestFrame(41, kTestChannel, callBytes("echo", "first"));
    const Bytes second = requestFrame(42, kTestChannel, callBytes("echo", "second"));
    stream.insert(stream.end(), second.begin(), second.end());
    // The server has to put each frame together from many reads and notice where the first ends
    // and the second begins. Both are echoes, answered inside the handler, so the replies come
    // back in the order sent, 41 and then 42.
    for (const auto byte : stream) ASSERT_TRUE(client.sendBytes(&byte, 1, soon()));
    for (const auto& [id, text] : {std::pair{41u, "first"}, std::pair{42u, "second"}}) {
      const auto reply = client.receiveReply(soon());
      ASSERT_TRUE(reply) << client.failure();
      EXPECT_EQ(reply->requestId, id);
      EXPECT_EQ(successValue(reply->reply), EncodableValue(text));
    }
  });
}

TEST_F(ChannelSocketServerTest, RepliesMayOvertakeEarlierRequests) {
  whileServing([&] {
    ChannelClient client;
    ASSERT_TRUE(client.connect(path, soon()));
    // Request 1 is held by the handler, so the first reply to arrive belongs to request 2.
    // Matching replies by request id, not by position, is what makes this usable.
    ASSERT_TRUE(client.sendRequest(1, kTestChannel, callBytes("later"), soon()));
    ASSERT_TRUE(client.sendRequest(2, kTestChannel, callBytes("echo", "now"), soon()));
    const auto first = client.receiveReply(soon());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->requestId, 2u);
    ASSERT_TRUE(client.sendRequest(3, kTestChannel, callBytes("release"), soon()));
    std::vector<std::uint32_t> order;
    for (int index = 0; index < 2; ++index) {
      const auto reply = client.receiveReply(soon());
      ASSERT_TRUE(reply);
      order.push_back(reply->requestId);
      EXPECT_EQ(successValue(reply->reply), EncodableValue("released"));
    }
    EXPECT_EQ(order, (std::vector<std::uint32_t>{1, 3}));
  });
}

TEST_F(ChannelSocketServerTest, UnservedChannelsAndNonCallsGetTheEmptyReplyAndTheConnectionStaysUsable) {
  Bytes trailing = callBytes("echo");
  // The call itself is valid; the extra byte tests that the decoder refuses a message it has not
  // used up completely.
  trailing.push_back(0);
  const struct {
    const char* what;
    std::string channel;
    Bytes message;
  } cases[] = {
      {"a channel nothing serves", "no/such/channel", callBytes("echo", "x")},
      {"an empty channel name", "", callBytes("echo", "x")},
      {"an empty message", kTestChannel, Bytes()},
      {"bytes that are not a call", kTestChannel, Bytes{0xff, 0x00, 0x13}},
      {"a method name that is not a string", kTestChannel, Bytes{0x03, 1, 0, 0, 0, 0x00}},
      {"a call with bytes after it", kTestChannel, trailing},
  };
  whileServing([&] {
    ChannelClient client;
    ASSERT_TRUE(client.connect(path, soon()));
    for (const auto& testCase : cases) {
      // An empty reply still arrives as a frame, so the optional holds a value that is empty. A
      // missing value would mean that no reply came at all. The echo after each case uses the same
      // connection, which shows that it survived.
      const auto reply = client.call(testCase.channel, testCase.message, soon());
      ASSERT_TRUE(reply) << testCase.what << ": " << client.failure();
      EXPECT_TRUE(reply->empty()) << testCase.what;
      EXPECT_EQ(successValue(client.call(kTestChannel, callBytes("echo", "still here"), soon())),
                EncodableValue("still here"))
          << "after " << testCase.what;
    }
  });
  EXPECT_EQ(handledCalls, static_cast<int>(std::size(cases)));  // only the echoes reached the handler
}

TEST_F(ChannelSocketServerTest, AFrameAtTheLimitIsServedAndOneByteMoreClosesOnlyThatConnection) {
  // A call whose frame length field is exactly the limit.
  std::string filler(kMaximumFrameBytes - 100, 'z');
  // The length field does not count itself. The 6 bytes are the request id, 4, and the length of
  // the channel name, 2; then come the 12 bytes of the name and the encoded call.
  const auto frameLength = [&] { return 6 + std::strlen(kTestChannel) + callBytes("echo", filler).size(); };
  // The filler starts 100 bytes below the limit, leaving room for the other parts, and then grows
  // by exactly what is missing. Starting so close keeps the encoding's own overhead the same
  // before and after, which the next assertion confirms.
  filler.resize(filler.size() + (kMaximumFrameBytes - frameLength()));
  ASSERT_EQ(frameLength(), kMaximumFrameBytes);

  whileServing([&] {
    ChannelClient bystander;
    ChannelClient sender;
    ASSERT_TRUE(bystander.connect(path, soon()));
    ASSERT_TRUE(sender.connect(path, soon()));
    EXPECT_EQ(successValue(sender.call(kTestChannel, callBytes("echo", filler), soon())), EncodableValue(filler));

    // The length field alone decides; the body is never waited for.
    const Bytes header = littleEndian32(kMaximumFrameBytes + 1);
    ASSERT_TRUE(sender.sendBytes(header.data(), header.size(), soon()));
    EXPECT_FALSE(sender.receiveReply(soon()));
    // A missing reply could also be a time-out. The client still counts as connected after a
    // time-out, so this check is the one that proves the server closed.
    EXPECT_FALSE(sender.isConnected()) << "timed out instead of being closed: " << sender.failure();
    EXPECT_EQ(successValue(bystander.call(kTestChannel, callBytes("echo", "served"), soon())),
              EncodableValue("served"));
  });
}

TEST_F(ChannelSocketServerTest, BrokenFramesCloseOnlyTheirConnectionWhileAnotherIsServedThroughout) {
  const Bytes whole = requestFrame(5, kTestChannel, callBytes("echo", "never dispatched"));
  // The frame length of 8 is truthful: 4 bytes of request id, 2 of name length and 2 of name. Only
  // the name length is wrong, claiming 255 bytes where 2 remain, so the fault shows up after the
  // frame has been taken in whole.
  Bytes channelPastEnd = littleEndian32(8);
  const Bytes channelPastEndBody{5, 0, 0, 0, 0xff, 0x00, 'a', 'b'};
  channelPastEnd.insert(channelPastEnd.end(), channelPastEndBody.begin(), channelPastEndBody.end());
  Bytes owedThenTruncated = requestFrame(4, kTestChannel, callBytes("later"));
  // Twelve bytes hold the length field, the request id, the name length and the first two letters
  // of the name. The server thus has a complete request it owes a reply to, followed by a frame it
  // can see is unfinished.
  owedThenTruncated.insert(owedThenTruncated.end(), whole.begin(), whole.begin() + 12);
  const struct {
    const char* what;
    Bytes bytes;
    // A truncated frame looks like a slow one until the stream ends, so those cases must end their
    // sending side. The other cases are refused on what they have already sent, and the server has
    // to close without that help.
    bool endSendingAfterwards;
  } cases[] = {
      {"a connection that ends mid-frame", Bytes(whole.begin(), whole.begin() + 12), true},
      {"a connection that ends mid-frame while a reply is owed", owedThenTruncated, true},
      {"a connection that ends inside the length field", Bytes(whole.begin(), whole.begin() + 2), true},
      {"a frame longer than the limit", littleEndian32(kMaximumFrameBytes + 1), false},
      {"a frame too short for its request id", Bytes{2, 0, 0, 0, 9, 9}, false},
      {"a channel name that runs past its frame", channelPastEnd, false},
  };
  whileServing([&] {
    ChannelClient bystander;
    ASSERT_TRUE(bystander.connect(path, soon()));
    // Every case makes two bystander calls that reach the handler, 12 for the six cases, and the
    // one complete "later" request brings the count checked at the end to 13.
    for (const auto& testCase : cases) {
      const UniqueFd broken = connectRaw(path);
      ASSERT_TRUE(broken) << testCase.what;
      ASSERT_TRUE(sendRaw(broken.get(), testCase.bytes)) << testCase.what;
      EXPECT_EQ(successValue(bystander.call(kTestChannel, callBytes("echo", "meanwhile"), soon())),
                EncodableValue("meanwhile"))
          << testCase.what;
      if (testCase.endSendingAfterwards) ::shutdown(broken.get(), SHUT_WR);
      const auto drained = drainUntilClosed(broken.get());
      EXPECT_TRUE(drained.closedByPeer) << testCase.what;
      // This holds for the owed reply as well: a stream that ends inside a frame closes the
      // connection without waiting for requests that are still being worked on.
      EXPECT_TRUE(drained.bytes.empty()) << testCase.what;
      EXPECT_EQ(successValue(bystander.call(kTestChannel, callBytes("echo", "after"), soon())),
                EncodableValue("after"))
          << testCase.what;
    }
  });
  // The bystander's calls and the one owed reply, never the broken frames.
  EXPECT_EQ(handledCalls, 2 * static_cast<int>(std::size(cases)) + 1);
  // The clients have closed by now, but the server learns of it only when its loop runs, so the
  // count is waited for instead of read once.
  EXPECT_TRUE(runMainLoopUntil([&] { return transport->connectionCount() == 0; }, 10s));
}

TEST_F(ChannelSocketServerTest, AClientThatEndsItsSendingSideStillReceivesItsReplies) {
  whileServing([&] {
    const UniqueFd client = connectRaw(path);
    ASSERT_TRUE(client);
    ASSERT_TRUE(sendRaw(client.get(), requestFrame(7, kTestChannel, callBytes("later"))));
    ::shutdown(client.get(), SHUT_WR);
    // Without this wait "release" could be handled first, find nothing held, and leave request 7
    // unanswered until the drain below times out.
    ASSERT_TRUE(waitUntil([&] { return handledCalls == 1; }));
    ChannelClient other;
    ASSERT_TRUE(other.connect(path, soon()));
    ASSERT_TRUE(other.call(kTestChannel, callBytes("release"), soon()));
    const auto drained = drainUntilClosed(client.get());
    EXPECT_TRUE(drained.closedByPeer);
    const auto scan = scanFrame(drained.bytes);
    ASSERT_EQ(scan.status, FrameScan::Status::complete);
    // The one frame accounts for all bytes received, so the server sent a single reply and then
    // closed, as nothing more could come from this client.
    EXPECT_EQ(scan.frameBytes, drained.bytes.size());
    const auto reply = decodeReplyBody(scan.body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->requestId, 7u);
    EXPECT_EQ(successValue(reply->reply), EncodableValue("released"));
  });
}

TEST_F(ChannelSocketServerTest, EveryRequestGetsExactlyOneReply) {
  // A raw handler that drops its reply, or answers twice.
  messenger.setMessageHandler("raw", [](const Bytes& message, BinaryReply reply, const auto&) {
    // Returning drops the reply object without calling it. The client must still hear something,
    // and the test expects the empty reply for it.
    if (message == Bytes{1}) return;
    reply(Bytes{0x00, 0x01});
    reply(Bytes{0x00, 0x02});
  });
  whileServing([&] {
    ChannelClient client;
    ASSERT_TRUE(client.connect(path, soon()));
    ASSERT_TRUE(client.sendRequest(1, "raw", Bytes{1}, soon()));
    ASSERT_TRUE(client.sendRequest(2, "raw", Bytes{2}, soon()));
    ASSERT_TRUE(client.sendRequest(3, kTestChannel, callBytes("fromAnotherThread"), soon()));
    // This call also sets request 3 free, whose thread waits for one more call on the test
    // channel. The raw handler does not raise that count, so requests 1 and 2 would not do.
    ASSERT_TRUE(client.sendRequest(4, kTestChannel, callBytes("echo", "last"), soon()));
    std::map<std::uint32_t, Bytes> replies;
    // Four replies are read for four requests, keyed by id. If request 2 were answered twice, its
    // second reply would take the place of another and the map would end with three entries.
    for (int index = 0; index < 4; ++index) {
      auto reply = client.receiveReply(soon());
      ASSERT_TRUE(reply) << client.failure();
      replies[reply->requestId] = reply->reply;
    }
    EXPECT_EQ(replies.size(), 4u) << "a request was answered twice";
    EXPECT_TRUE(replies[1].empty()) << "a dropped reply is the empty reply";
    EXPECT_EQ(replies[2], (Bytes{0x00, 0x01})) << "the first answer wins";
    EXPECT_EQ(successValue(replies[3]), EncodableValue("from another thread"));
    EXPECT_EQ(successValue(replies[4]), EncodableValue("last"));
  });
}

TEST_F(ChannelSocketServerTest, ManyConnectionsAreServedAtOnce) {
  constexpr int kClients = 64;
  std::vector<ChannelClient> clients(kClients);
  // The loop is not running here, so the connections and these small requests wait in the kernel
  // until the wait below serves them all together.
  for (int index = 0; index < kClients; ++index) {
    ASSERT_TRUE(clients[index].connect(path, soon())) << clients[index].failure();
    ASSERT_TRUE(clients[index].sendRequest(index, kTestChannel, callBytes("later"), soon()));
  }
  ASSERT_TRUE(runMainLoopUntil([&] { return handledCalls == kClients; }, 20s));
  EXPECT_EQ(transport->connectionCount(), static_cast<std::size_t>(kClients));
  // The results are answered on the main thread with the loop stopped; the clients then read while
  // it runs. Client n expects id n, so a reply sent to the wrong connection would show.
  for (const auto& result : held) result.success("released");
  held.clear();
  whileServing([&] {
    for (int index = 0; index < kClients; ++index) {
      const auto reply = clients[index].receiveReply(soon());
      ASSERT_TRUE(reply) << index << ": " << clients[index].failure();
      EXPECT_EQ(reply->requestId, static_cast<std::uint32_t>(index));
    }
  });
}

TEST_F(ChannelSocketServerTest, AClientThatDoesNotReadIsDisconnectedPastTheBoundAndOthersAreServed) {
  // The bound and the reply size together decide where the line falls.
  static_assert(31 * (kBigReplyBytes + 64) < kMaximumPendingOutputBytes);
  // With the line above, this puts the bound between 31 and 39 replies. 31 replies with 64 bytes
  // of framing each make 8128448 bytes, below it; 39 make 10223616, past it by more than 1 MiB, a
  // margin for what the socket buffers absorb without the server holding it.
  static_assert(39 * kBigReplyBytes > kMaximumPendingOutputBytes + (1 << 20));
  whileServing([&] {
    const UniqueFd stalled = connectRaw(path);
    ASSERT_TRUE(stalled);
    ChannelClient bystander;
    ASSERT_TRUE(bystander.connect(path, soon()));
    const auto sendBig = [&](int count) {
      // Sends may fail once the host has given up on this client.
      for (int index = 0; index < count; ++index) {
        // The ids start again at 100 in each batch, which does no harm because this test counts
        // reply frames and does not match them.
        sendRaw(stalled.get(), requestFrame(100 + index, kTestChannel, callBytes("big")));
      }
    };

    sendBig(30);
    ASSERT_TRUE(waitUntil([&] { return bigCalls == 30; }));
    EXPECT_EQ(successValue(bystander.call(kTestChannel, callBytes("echo", "not blocked"), soon())),
              EncodableValue("not blocked"));
    // Below the bound the connection is still read from.
    sendBig(1);
    ASSERT_TRUE(waitUntil([&] { return bigCalls == 31; }));

    // The 31st request was handled and the connection is still open, so the server neither stopped
    // reading nor gave up below the bound. The next eight bring the total to the 39 of the
    // assertion above.
    EXPECT_FALSE(hungUp(stalled.get()));

    sendBig(8);
    // Closed by the host while this client still has not read a byte.
    EXPECT_TRUE(waitUntil([&] { return hungUp(stalled.get()); }));
    const auto drained = drainUntilClosed(stalled.get());
    EXPECT_TRUE(drained.closedByPeer);
    // Replies the kernel had accepted can still be read after the close; those waiting in the
    // server are gone. Fewer than the 31 that fitted below the bound therefore arrive whole.
    EXPECT_LT(completeReplyFrames(drained.bytes), 31u) << "replies pending past the bound were dropped";
    EXPECT_EQ(successValue(bystander.call(kTestChannel, callBytes("echo", "still served"), soon())),
              EncodableValue("still served"));
  });
}

// A connection at its bound of unanswered requests is not read until its
// replies drain, both replies still being worked on and replies it has not
// read yet; meanwhile everyone else is served.
TEST_F(ChannelSocketServerTest, AConnectionAtItsRequestBoundWaitsForItsRepliesToDrainWhileOthersAreServed) {
  ChannelSocketServerBounds bounds;
  bounds.maximumUnansweredRequests = 4;
  const std::string boundedPath = directory.file("bounded.sock");
  auto bounded = ChannelSocketServer::listen(boundedPath, messenger, bounds);
  ASSERT_NE(bounded, nullptr);
  whileServing([&] {
    ChannelClient flooder;
    ChannelClient bystander;
    ASSERT_TRUE(flooder.connect(boundedPath, soon()));
    ASSERT_TRUE(bystander.connect(boundedPath, soon()));

    // Work that is still under way holds the bound.
    for (std::uint32_t id = 1; id <= 10; ++id) {
      ASSERT_TRUE(flooder.sendRequest(id, kTestChannel, callBytes("later"), soon()));
    }
    ASSERT_TRUE(waitUntil([&] { return handledCalls == 4; }));
    EXPECT_EQ(successValue(bystander.call(kTestChannel, callBytes("echo", "served"), soon())),
              EncodableValue("served"));
    // Four held requests and the bystander's echo make 5. The echo's round trip also gives the
    // server an occasion to read a fifth request from the flooder, so a missing bound would show
    // here.
    EXPECT_EQ(handledCalls, 5) << "the flooding connection was read past its bound";
    // Each release answers what is held; the flooder's next requests follow.
    std::size_t answered = 0;
    // Each round frees up to four places, so ten requests need about three rounds, 4, 4 and 2. The
    // limit of 100 only keeps a server that stops answering from holding the test for ever.
    for (int round = 0; answered < 10 && round < 100; ++round) {
      ASSERT_TRUE(bystander.call(kTestChannel, callBytes("release"), soon()));
      // A receive that runs out of time leaves the connection usable, so the short wait serves to
      // end this round once no more replies are coming.
      while (const auto reply = flooder.receiveReply(std::chrono::steady_clock::now() + 200ms)) {
        EXPECT_EQ(successValue(reply->reply), EncodableValue("released"));
        ++answered;
      }
      // In the expected course the count ends near 14: ten held calls, one echo and about three
      // releases. The limit of 25 leaves room for rounds that free fewer places.
      ASSERT_LE(handledCalls, 5 + 2 * 10);
    }
    EXPECT_EQ(answered, 10u);

    // Replies written but not read hold it too: a client that sends without
    // reading stops being read once a few large replies wait for it.
    const UniqueFd stalled = connectRaw(boundedPath);
    ASSERT_TRUE(stalled);
    const int bigBefore = bigCalls;
    for (std::uint32_t id = 1; id <= 20; ++id) {
      ASSERT_TRUE(sendRaw(stalled.get(), requestFrame(id, kTestChannel, callBytes("big"))));
    }
    // The number handled is only bracketed: at least the four the bound allows, and below, fewer
    // than the twenty sent.
    ASSERT_TRUE(waitUntil([&] { return bigCalls - bigBefore >= 4; }));
    EXPECT_EQ(successValue(bystander.call(kTestChannel, callBytes("echo", "still served"), soon())),
              EncodableValue("still served"));
    EXPECT_LT(bigCalls - bigBefore, 20) << "read on while its replies piled up";
    EXPECT_FALSE(hungUp(stalled.get()));
    // Once it reads, every request is answered.
    Bytes stream;
    std::uint8_t buffer[64 * 1024];
    // The whole stream is scanned again after each read, since a reply of 256 KiB spans several
    // reads of this 64 KiB buffer. Reading is also what lets the server go on to the requests it
    // had left waiting.
    while (completeReplyFrames(stream) < 20) {
      const ssize_t count = ::recv(stalled.get(), buffer, sizeof buffer, 0);
      ASSERT_GT(count, 0) << "closed or timed out after " << completeReplyFrames(stream) << " replies";
      stream.insert(stream.end(), buffer, buffer + count);
    }
    // Exactly twenty calls means that pausing neither lost a request nor handled one twice.
    EXPECT_EQ(bigCalls - bigBefore, 20);
  });
}

// At the bound, the connection idle longest (nothing half-sent, nothing
// unanswered, nothing a handler holds on it) is closed to admit a newcomer;
// while none is idle, the newcomer is closed at once, unread, and those within
// the bound keep working.
TEST_F(ChannelSocketServerTest, AtTheBoundTheLongestIdleConnectionMakesRoomAndOnlyAnIdleOne) {
  ChannelSocketServerBounds bounds;
  bounds.maximumConnections = 3;
  const std::string boundedPath = directory.file("bounded.sock");
  auto bounded = ChannelSocketServer::listen(boundedPath, messenger, bounds);
  ASSERT_NE(bounded, nullptr);
  ASSERT_EQ(bounded->connectionBound(), 3u);
  const auto echoes = [](ChannelClient& client, const std::string& text) {
    return successValue(client.call(kTestChannel, callBytes("echo", text), soon())) == EncodableValue(text);
  };
  const auto refusedUnread = [&] {
    const UniqueFd refused = connectRaw(boundedPath);
    if (!refused) return false;
    // The result is ignored because the server may close before this send happens. What counts is
    // the outcome: a close by the peer with no reply byte.
    sendRaw(refused.get(), requestFrame(1, kTestChannel, callBytes("echo", "refused")));
    const auto drained = drainUntilClosed(refused.get());
    return drained.closedByPeer && drained.bytes.empty();
  };
  // Raised by hand for each call that should reach the handler, 14 in the end. Evicted and refused
  // calls are left out, so the comparison after serving shows that none of them was handled.
  int expectedCalls = 0;
  whileServing([&] {
    // Active in the order first, second, third, then first again: the
    // second has been idle longest.
    std::vector<ChannelClient> clients(3);
    for (auto& client : clients) {
      ASSERT_TRUE(client.connect(boundedPath, soon()));
      ASSERT_TRUE(echoes(client, "first"));
    }
    ASSERT_TRUE(echoes(clients[0], "again"));
    expectedCalls += 4;
    ChannelClient newcomer;
    ASSERT_TRUE(newcomer.connect(boundedPath, soon()));
    EXPECT_TRUE(echoes(newcomer, "admitted"));
    // The failed call is the first sign the evicted client gets: its connection was closed while
    // it was doing nothing.
    EXPECT_FALSE(clients[1].call(kTestChannel, callBytes("echo", "evicted"), soon())) << "the second was kept";
    EXPECT_TRUE(echoes(clients[0], "kept"));
    EXPECT_TRUE(echoes(clients[2], "kept"));
    expectedCalls += 3;

    // Now none is idle: one waits for a reply, one is half-way through a
    // frame, and one carries a handler's tie.
    ASSERT_TRUE(clients[0].sendRequest(7, kTestChannel, callBytes("later"), soon()));
    const Bytes frame = requestFrame(8, kTestChannel, callBytes("echo", "half"));
    // All but the last byte is sent, so the server holds a frame it cannot dispatch yet.
    ASSERT_TRUE(clients[2].sendBytes(frame.data(), frame.size() - 1, soon()));
    EXPECT_EQ(successValue(newcomer.call(kTestChannel, callBytes("tie"), soon())), EncodableValue("tied"));
    expectedCalls += 2;
    // Both conditions are needed. Until the server has actually read the partial frame, that
    // connection would still look idle and could be closed to admit the next one.
    ASSERT_TRUE(waitUntil([&] { return handledCalls == expectedCalls && bounded->bufferedInputBytes() > 0; }));
    for (int attempt = 0; attempt < 3; ++attempt) EXPECT_TRUE(refusedUnread()) << "attempt " << attempt;

    // The rest of the half frame is served, and its connection is the one
    // idle longest once the others have been active since.
    ASSERT_TRUE(clients[2].sendBytes(frame.data() + frame.size() - 1, 1, soon()));
    const auto half = clients[2].receiveReply(soon());
    ASSERT_TRUE(half) << clients[2].failure();
    EXPECT_EQ(successValue(half->reply), EncodableValue("half"));
    // This answers the held request 7 as well, so the first client is no longer waiting. It is
    // also active after the half frame was completed, which leaves the third client idle longest.
    EXPECT_EQ(successValue(clients[0].call(kTestChannel, callBytes("release"), soon())), EncodableValue("released"));
    expectedCalls += 2;
    // From here the tie no longer keeps the newcomer from counting as idle. It survives the next
    // admission because the echo below makes it the most recently active, not because it is held.
    tiesHold = false;
    EXPECT_TRUE(echoes(newcomer, "active"));
    ++expectedCalls;
    ChannelClient last;
    ASSERT_TRUE(last.connect(boundedPath, soon()));
    EXPECT_TRUE(echoes(last, "admitted"));
    ++expectedCalls;
    EXPECT_FALSE(clients[2].call(kTestChannel, callBytes("echo", "evicted"), soon()));
    EXPECT_TRUE(echoes(newcomer, "kept"));
    ++expectedCalls;
    // A tie that stops holding is not over: its end callback has not run for the newcomer, and
    // closing that connection below triggers it.
    EXPECT_EQ(endedTies, 0) << "the tie ends only with its connection";
    newcomer.close();
    ASSERT_TRUE(waitUntil([&] { return endedTies == 1; }));
  });
  EXPECT_EQ(handledCalls, expectedCalls) << "a refused connection was read";
}

// The connection bound leaves descriptors below the process's limit for the
// host's own work, and never more than half a low limit.
TEST_F(ChannelSocketServerTest, TheConnectionBoundLeavesDescriptorsInReserveBelowTheLimit) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  struct Case {
    rlim_t softLimit;
    std::size_t expectedBound;
  };
  // Reserve 128, bound 256 by default.
  const Case cases[] = {{1024, 256}, {384, 256}, {300, 172}, {200, 100}, {64, 32}};
  // The expected bounds, worked through: 1024 − 128 is 896, capped at 256; 384 − 128 is exactly
  // 256; 300 − 128 is 172. For 200 the reserve would leave just 72, so half the limit, 100,
  // applies, and 64 gives 32 in the same way.
  for (const auto& testCase : cases) {
    if (testCase.softLimit > original.rlim_max) continue;
    rlimit lowered = original;
    lowered.rlim_cur = testCase.softLimit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // The transport was created under the original limit, so these values come out right only if
    // the bound is worked out when asked for. The limit is put back before the result is checked,
    // so a failed check does not leave the process short of descriptors.
    const std::size_t bound = transport->connectionBound();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_EQ(bound, testCase.expectedBound) << "soft limit " << testCase.softLimit;
  }

}

// All connections together hold at most their allowances and the shared
// bound of unread input; the connection whose read would go past it is closed,
// and the others, big frames included, are served.
TEST_F(ChannelSocketServerTest, PartialFramesAcrossConnectionsStayWithinTheSharedInputBound) {
  ChannelSocketServerBounds bounds;
  bounds.inputAllowanceBytes = 64 << 10;
  bounds.sharedInputBytes = 1 << 20;
  const std::string boundedPath = directory.file("bounded.sock");
  auto bounded = ChannelSocketServer::listen(boundedPath, messenger, bounds);
  ASSERT_NE(bounded, nullptr);
  constexpr std::size_t kPartialBytes = 500 << 10;
  constexpr int kHolders = 6;
  // The echoed text alone is longer than the part sent first, so no holder's first send can
  // complete its frame.
  std::string filler(kPartialBytes + 1000, 'p');
  const Bytes frame = requestFrame(9, kTestChannel, callBytes("echo", filler));
  const Bytes partial(frame.begin(), frame.begin() + kPartialBytes);
  std::vector<UniqueFd> holders;
  // One after another, each taken in whole or refused before the next sends.
  for (int index = 0; index < kHolders; ++index) {
    holders.push_back(connectRaw(boundedPath));
    ASSERT_TRUE(holders.back());
    // Taken before sending, so the wait below can tell this holder's bytes from those already held
    // by the earlier ones.
    const std::size_t heldBefore = bounded->bufferedInputBytes();
    // Refused part-way for those that no longer fit.
    whileServing([&] { sendRaw(holders.back().get(), partial); });
    ASSERT_TRUE(runMainLoopUntil(
        [&] { return hungUp(holders.back().get()) || bounded->bufferedInputBytes() >= heldBefore + kPartialBytes; },
        10s));
    // Each part is 512000 bytes, of which 65536 fall under the connection's own allowance and
    // 446464 draw on the shared 1048576. Two holders use 892928; a third would need 1339392 and is
    // closed, and so are those after it.
    EXPECT_EQ(hungUp(holders.back().get()), index >= 2) << "holder " << index;
  }
  // The refused connections leave nothing behind: whatever was read from them before the close no
  // longer counts, and the total is just the two parts that fitted, 1024000 bytes.
  EXPECT_EQ(bounded->bufferedInputBytes(), 2 * kPartialBytes);
  EXPECT_LE(bounded->bufferedInputBytes(), kHolders * bounds.inputAllowanceBytes + bounds.sharedInputBytes);
  whileServing([&] {
    ChannelClient bystander;
    ASSERT_TRUE(bystander.connect(boundedPath, soon()));
    EXPECT_EQ(successValue(bystander.call(kTestChannel, callBytes("echo", "small"), soon())),
              EncodableValue("small"));
    // The two that fit finish their frames and are answered.
    for (int index = 0; index < 2; ++index) {
      // Finishing the frames shows that the held bytes were kept intact, since the echo must equal
      // the full text, including the part that came after the refusals.
      ASSERT_TRUE(sendRaw(holders[index].get(), Bytes(frame.begin() + kPartialBytes, frame.end())));
      Bytes stream;
      std::uint8_t buffer[64 * 1024];
      while (completeReplyFrames(stream) < 1) {
        const ssize_t count = ::recv(holders[index].get(), buffer, sizeof buffer, 0);
        ASSERT_GT(count, 0);
        stream.insert(stream.end(), buffer, buffer + count);
      }
      const auto reply = decodeReplyBody(scanFrame(stream, ChannelClient::kMaximumReplyBytes).body);
      ASSERT_TRUE(reply);
      EXPECT_EQ(successValue(reply->reply), EncodableValue(filler));
    }
  });
  EXPECT_TRUE(runMainLoopUntil([&] { return bounded->bufferedInputBytes() == 0; }, 10s));
}

// A handler that runs the loop itself, as a modal wait would, is not entered
// again from inside: its connection's next request waits until it returns,
// and every request is answered exactly once.
TEST_F(ChannelSocketServerTest, AHandlerThatRunsTheLoopIsNotReenteredFromItsConnection) {
  // Atomic because the client thread waits for it. The counter next to it is touched only by the
  // handler on the main thread and by the test after the client has been joined.
  std::atomic<bool> nesting{false};
  int requestsWhileNesting = 0;
  messenger.setMessageHandler("nest", [&](const Bytes&, BinaryReply reply, const auto&) {
    nesting = true;
    // The nested loop keeps running for 300 ms, long enough for the second request to arrive while
    // this handler is still on the stack.
    runMainLoopUntil([] { return false; }, 300ms);
    nesting = false;
    reply(Bytes{0x00, 0x01});
  });
  messenger.setMessageHandler("count", [&](const Bytes&, BinaryReply reply, const auto&) {
    requestsWhileNesting += nesting ? 1 : 0;
    reply(Bytes{0x00, 0x02});
  });
  whileServing([&] {
    ChannelClient client;
    ASSERT_TRUE(client.connect(path, soon()));
    ASSERT_TRUE(client.sendRequest(1, "nest", Bytes{1}, soon()));
    ASSERT_TRUE(waitUntil([&] { return nesting.load(); }));
    ASSERT_TRUE(client.sendRequest(2, "count", Bytes{2}, soon()));
    std::map<std::uint32_t, int> answers;
    for (int index = 0; index < 2; ++index) {
      const auto reply = client.receiveReply(soon());
      ASSERT_TRUE(reply) << client.failure();
      // Counting per id catches a double answer: with two replies read, answering request 1 twice
      // would give {1: 2} and leave request 2 out.
      ++answers[reply->requestId];
    }
    EXPECT_EQ(answers, (std::map<std::uint32_t, int>{{1, 1}, {2, 1}}));
  });
  EXPECT_EQ(requestsWhileNesting, 0);
}

TEST_F(ChannelSocketServerTest, RepliesForGoneConnectionsOrAGoneTransportAreDropped) {
  ChannelClient client;
  ASSERT_TRUE(client.connect(path, soon()));
  ASSERT_TRUE(client.sendRequest(1, kTestChannel, callBytes("later"), soon()));
  ASSERT_TRUE(runMainLoopUntil([&] { return handledCalls == 1; }, 10s));
  client.close();
  ASSERT_TRUE(runMainLoopUntil([&] { return transport->connectionCount() == 0; }, 10s));
  // The result outlives the connection it belongs to. Answering it must do nothing, and the echo
  // that follows shows that the server went on working.
  held.front().success("nobody listens");
  held.clear();
  whileServing([&] {
    ChannelClient other;
    ASSERT_TRUE(other.connect(path, soon()));
    EXPECT_EQ(successValue(other.call(kTestChannel, callBytes("echo", "fine"), soon())), EncodableValue("fine"));
    ASSERT_TRUE(other.sendRequest(2, kTestChannel, callBytes("later"), soon()));
    ASSERT_TRUE(other.sendRequest(3, kTestChannel, callBytes("later"), soon()));
    // The four are the first client's call, the echo and these two. Waiting for them makes sure
    // that both results are held before the transport is destroyed.
    ASSERT_TRUE(waitUntil([&] { return handledCalls == 4; }));
  });
  transport.reset();
  // One answer on this thread, one from another: both are dropped quietly.
  held.front().success("too late");
  // The copy is made on this thread, so the other one does not touch the held list; joining at
  // once keeps the order of events fixed.
  std::thread([result = held.back()] { result.success("too late, elsewhere"); }).join();
  held.clear();
  // Lets the loop run anything the late answers may have left for it, now that the transport is
  // gone.
  serveBriefly();
}

TEST_F(ChannelSocketServerTest, TheSocketIsMode0600WhateverTheUmask) {
  // 0 and 022 take nothing from 0600, while 0277 would turn it into 0400 and take away the owner's
  // write permission, without which an ordinary user cannot connect.
  for (const mode_t umask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    const std::string socketPath = directory.file("mode-" + std::to_string(umask) + ".sock");
    // The umask belongs to the whole process, so it is put back straight after listening, before
    // an assertion can leave the test.
    const mode_t previous = ::umask(umask);
    auto other = ChannelSocketServer::listen(socketPath, messenger);
    ::umask(previous);
    ASSERT_NE(other, nullptr) << "umask " << umask;
    struct stat status {};
    ASSERT_EQ(::lstat(socketPath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u) << "umask " << std::oct << umask;
    whileServing([&] {
      ChannelClient client;
      ASSERT_TRUE(client.connect(socketPath, soon())) << client.failure();
      EXPECT_TRUE(client.call(kTestChannel, callBytes("echo"), soon()));
    });
  }
}

// Arguments: the umask, in octal, and the socket's path.
const testing::ChildTestBody kBindWithoutAModeChangeByName(
    "ChannelSocketServer.bindWithoutAModeChangeByName",
    [](const std::vector<std::string>& arguments, testing::ChildReport& report) {
      ::umask(static_cast<mode_t>(std::stoul(arguments.at(0), nullptr, 8)));
      // With both ways of changing a mode by name failing, the mode can be right only if it was
      // set before the entry existed. The body runs in a child, so the failing calls do not affect
      // the other tests.
      testing::failSystemCalls({{SYS_fchmodat, EPERM, std::nullopt}, {SYS_chmod, EPERM, std::nullopt}});
      const auto bound = BoundUnixSocket::bind(arguments.at(1), UnixSocketKind::stream, 0600);
      report.add("error", std::to_string(bound.error()));
      struct stat status {};
      // Modes are reported as decimal text, as std::to_string gives them, so 0600 travels as
      // "384". The expected values are built the same way.
      report.add("mode", ::lstat(arguments.at(1).c_str(), &status) == 0 ? std::to_string(status.st_mode & 07777)
                                                                          : "absent");
    });

// The socket has its mode before bind makes the entry, so the entry never
// exists with more, and no change by name is needed; only a umask that took
// the owner's own bits needs one, and when that is refused the entry that
// bind made goes with the failure.
TEST_F(ChannelSocketServerTest, TheEntryNeverHasMoreThanItsModeAndARefusedRepairRemovesIt) {
  // Only 0277 strips a bit of the wanted 0600, so only there is the refused change needed. That
  // case expects the error and no entry, rather than an entry with the wrong mode.
  const struct {
    const char* umask;
    int error;
    std::string mode;
  } cases[] = {{"0", 0, std::to_string(0600)}, {"022", 0, std::to_string(0600)}, {"0277", EPERM, "absent"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("umask ") + c.umask);
    const auto outcome = kBindWithoutAModeChangeByName.run({c.umask, directory.file(std::string("mode-") + c.umask)});
    if (!outcome) continue;  // run() has failed or skipped the test, and said why
    EXPECT_EQ(outcome->report.value("error"), std::to_string(c.error));
    EXPECT_EQ(outcome->report.value("mode"), c.mode);
  }
}

TEST_F(ChannelSocketServerTest, OnlyAStaleSocketOfOursIsReplaced) {
  const std::string target = directory.file("target");
  testing::writeFile(target, "target contents");
  const std::string staleSocket = directory.file("elsewhere.sock");
  makeStaleSocket(staleSocket);

  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    bool replaced;
  };
  const Case cases[] = {
      {"a stale socket of ours", makeStaleSocket, true},
      {"a regular file", [](const std::string& at) { testing::writeFile(at, "keep me"); }, false},
      {"a directory", [](const std::string& at) { ::mkdir(at.c_str(), 0700); }, false},
      {"a link to a stale socket of ours", [&](const std::string& at) { ::symlink(staleSocket.c_str(), at.c_str()); },
       false},
      {"a link to a file", [&](const std::string& at) { ::symlink(target.c_str(), at.c_str()); }, false},
      {"a dangling link", [&](const std::string& at) { ::symlink(directory.file("missing").c_str(), at.c_str()); },
       false},
  };
  int index = 0;
  for (const auto& testCase : cases) {
    // The number follows the order of the cases, so "entry-1" is the regular file, whose contents
    // are read back at the end.
    const std::string at = directory.file("entry-" + std::to_string(index++));
    testCase.make(at);
    struct stat before {};
    // With lstat a link is examined itself and not what it points to. Here and after listening,
    // that is what shows whether the link was replaced.
    ASSERT_EQ(::lstat(at.c_str(), &before), 0) << testCase.what;
    auto other = ChannelSocketServer::listen(at, messenger);
    EXPECT_EQ(other != nullptr, testCase.replaced) << testCase.what;
    struct stat after {};
    ASSERT_EQ(::lstat(at.c_str(), &after), 0) << testCase.what;
    if (testCase.replaced) {
      // Served, where the stale socket refused every connection.
      EXPECT_TRUE(S_ISSOCK(after.st_mode));
      whileServing([&] {
        ChannelClient client;
        ASSERT_TRUE(client.connect(at, soon())) << client.failure();
        EXPECT_TRUE(client.call(kTestChannel, callBytes("echo"), soon()));
      });
    } else {
      EXPECT_EQ(after.st_ino, before.st_ino) << testCase.what << " was replaced";
      EXPECT_EQ(after.st_mode, before.st_mode) << testCase.what;
    }
  }
  EXPECT_EQ(testing::readFile(target), "target contents");
  // A link to a stale socket must not lead the server to remove the socket behind it, so that
  // entry is checked too.
  struct stat stale {};
  ASSERT_EQ(::lstat(staleSocket.c_str(), &stale), 0);
  EXPECT_TRUE(S_ISSOCK(stale.st_mode)) << "the link's target was left alone";
  EXPECT_EQ(testing::readFile(directory.file("entry-1")), "keep me");
}

TEST_F(ChannelSocketServerTest, AStaleSocketOfAnotherUserIsLeftAlone) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a socket owned by another user";
  const std::string at = directory.file("foreign.sock");
  makeStaleSocket(at);
  // The ownership is changed after binding. Everything else matches the stale socket that is
  // replaced in the test above, so the owner alone makes the difference.
  ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
  EXPECT_EQ(ChannelSocketServer::listen(at, messenger), nullptr);
  struct stat after {};
  ASSERT_EQ(::lstat(at.c_str(), &after), 0);
  EXPECT_TRUE(S_ISSOCK(after.st_mode));
  EXPECT_EQ(after.st_uid, 65534u);
}

// At the end the entry is checked as at the start: our socket, but handed to
// another user meanwhile, is no longer ours to remove.
TEST_F(ChannelSocketServerTest, OurSocketGivenToAnotherUserIsNotUnlinked) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a socket to another user";
  const std::string at = directory.file("given-away.sock");
  auto other = ChannelSocketServer::listen(at, messenger);
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(::lchown(at.c_str(), 65534, 65534), 0);
  other->stopListening();
  struct stat after {};
  ASSERT_EQ(::lstat(at.c_str(), &after), 0) << "unlinked";
  EXPECT_EQ(after.st_uid, 65534u);
}

TEST_F(ChannelSocketServerTest, APeerOfAnotherUserIsClosedBeforeAnythingIsRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user (uid 65534)";
  // Open the way through the file system, so that only the peer check stands.
  ASSERT_EQ(::chmod(directory.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  const Bytes frame = requestFrame(1, kTestChannel, callBytes("echo", "from another user"));
  int sent[2];
  // The pipe tells the parent that the request has been sent. The loop does not run before that,
  // so the request is already queued when the server accepts the connection and turns the peer
  // away.
  ASSERT_EQ(::pipe2(sent, O_CLOEXEC), 0);
  const UniqueFd sentReading(sent[0]);
  UniqueFd sentWriting(sent[1]);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group has to change first: once the user id is given up, the process may no longer
    // change its group. The child leaves with _exit throughout, so it does not run the test
    // framework's clean-up a second time.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) ::_exit(11);
    if (::send(socket, frame.data(), frame.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(frame.size())) ::_exit(12);
    if (::write(sent[1], "s", 1) != 1) ::_exit(13);
    std::uint8_t byte;
    const ssize_t count = ::recv(socket, &byte, 1, 0);
    // A reset, not an orderly end: the host closed with the request unread.
    ::_exit(count < 0 && errno == ECONNRESET ? 0 : count == 0 ? 20 : 21);
  }
  // The parent gives up its own writing end, so if the child ends early the read below returns
  // zero instead of blocking for ever.
  sentWriting.reset();
  char byte;
  ASSERT_EQ(::read(sentReading.get(), &byte, 1), 1) << "the child did not connect and send";
  int status = 0;
  // The child ends only after the server closes its connection, which needs this loop to run.
  // Waiting without WNOHANG would therefore block both sides.
  const bool exited = runMainLoopUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 10s);
  if (!exited) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
  }
  ASSERT_TRUE(exited);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10-13: the child could not get its request out; 20: the request was read "
                                       "before closing; 21: other";
  EXPECT_EQ(handledCalls, 0);
  EXPECT_EQ(transport->connectionCount(), 0u);
}

TEST_F(ChannelSocketServerTest, DestructionUnlinksOnlyOurSocketAndLeaksNoDescriptor) {
  // Counted while the fixture's own transport is already up, so the comparison below covers just
  // what the second transport and its clients opened.
  const int before = testing::openDescriptorCount();
  const std::string ours = directory.file("ours.sock");
  {
    auto other = ChannelSocketServer::listen(ours, messenger);
    ASSERT_NE(other, nullptr);
    // Declared inside the block so that the clients' own descriptors are closed before the count
    // is compared.
    std::vector<ChannelClient> clients(8);
    whileServing([&] {
      for (auto& client : clients) {
        ASSERT_TRUE(client.connect(ours, soon()));
        ASSERT_TRUE(client.call(kTestChannel, callBytes("echo"), soon()));
      }
    });
    EXPECT_EQ(other->connectionCount(), clients.size());
    // The clients are still open here, so closing the connections has to be the transport's doing.
    other.reset();
    for (auto& client : clients) {
      EXPECT_FALSE(client.receiveReply(soon()));
      EXPECT_FALSE(client.isConnected()) << "the transport closed its connections";
    }
  }
  EXPECT_NE(::access(ours.c_str(), F_OK), 0) << "the socket was unlinked";
  EXPECT_EQ(testing::openDescriptorCount(), before);

  // A path that no longer names our socket is left as it is.
  const std::string replaced = directory.file("replaced.sock");
  auto other = ChannelSocketServer::listen(replaced, messenger);
  ASSERT_NE(other, nullptr);
  const std::string newcomer = directory.file("newcomer");
  testing::writeFile(newcomer, "newcomer");
  // The rename puts a regular file under the path in one step while the transport still believes
  // it owns it. Checking the path alone would delete the newcomer; the entry has to be compared
  // with the socket that was bound.
  ASSERT_EQ(::rename(newcomer.c_str(), replaced.c_str()), 0);
  other.reset();
  EXPECT_EQ(testing::readFile(replaced), "newcomer");
}

}  // namespace
}  // namespace talven::platform::flutter
