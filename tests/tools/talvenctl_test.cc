// talvenctl as a real process against a small server in this test, which
// records every call it receives.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "channel/core_process_socket.h"
#include "platform/flutter/method_channel.h"
#include "platform/flutter/channel_socket_server.h"
#include "platform/flutter/standard_codec.h"
#include "platform/main_queue.h"
#include "platform/process.h"
#include "platform/unique_fd.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/test_support.h"

namespace talven::platform::flutter {
namespace {

using namespace std::chrono_literals;
using testing::CommandResult;

EncodableValue mapOf(std::initializer_list<std::pair<EncodableValue, EncodableValue>> entries) {
  EncodableMap map;
  for (const auto& [key, value] : entries) map[key] = value;
  return EncodableValue(std::move(map));
}

Bytes littleEndian32(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

class TalvenctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
    transport = ChannelSocketServer::listen(socketPath, messenger);
    ASSERT_NE(transport, nullptr);
    MethodChannel("talven/core_process", messenger)
        .setMethodCallHandler([this](const MethodCall& call, MethodResult result) {
          calls.push_back(call);
          if (call.method == "fail") {
            result.error("some_code", "Some message", mapOf({{"why", "because"}}));
          } else if (call.method == "failBare") {
            result.error("bare");
          } else if (call.method == "notServed") {
            result.notImplemented();
          } else if (call.method == "hold") {
            held.push_back(std::move(result));
          } else if (call.method == "typed") {
            result.success(mapOf({
                {EncodableValue(1), "integer key"},
                {EncodableValue(EncodableList{1, "a"}), "list key"},
                {"bytes", EncodableValue(std::vector<std::uint8_t>{0, 255})},
                {"int32s", EncodableValue(std::vector<std::int32_t>{-1, 2})},
                {"int64s", EncodableValue(std::vector<std::int64_t>{std::int64_t{1} << 40})},
                {"doubles", EncodableValue(std::vector<double>{0.5})},
                {"floats", EncodableValue(std::vector<float>{0.25f})},
                {"wide", EncodableValue(std::int64_t{-(std::int64_t{1} << 40)})},
                {"notANumber", EncodableValue(std::nan(""))},
            }));
          } else {
            result.success(call.arguments);
          }
        });
  }

  // Runs talvenctl while this thread's main loop serves its calls.
  CommandResult talvenctl(std::vector<std::string> arguments, bool withSocket = true,
                          const std::map<std::string, std::string>* environment = nullptr) {
    if (withSocket) arguments.insert(arguments.begin(), {"--socket", socketPath});
    arguments.insert(arguments.begin(), testing::builtProgram("talvenctl"));
    CommandResult result;
    std::atomic<bool> done{false};
    std::thread runner([&] {
      result = testing::runCommand(arguments, environment, std::chrono::seconds(30));
      done = true;
    });
    EXPECT_TRUE(runMainLoopUntil([&] { return done.load(); }, 60s));
    runner.join();
    return result;
  }

  testing::TemporaryDirectory runtime;
  std::string socketPath = runtime.file(channel::kCoreProcessSocketName);
  BinaryMessenger messenger;
  std::unique_ptr<ChannelSocketServer> transport;
  std::vector<MethodCall> calls;
  std::vector<MethodResult> held;
};

TEST_F(TalvenctlTest, JsonArgumentsBecomeCodecValuesAndTheValueComesBackAsOneLineOfJson) {
  const auto result = talvenctl({"call", "echo",
                                 R"({"small": -2147483648, "wide": 2147483648, "narrowest": -2147483649,
                                     "huge": 18446744073709551615, "float": 1.5, "whole float": 2.0,
                                     "yes": true, "no": false, "nothing": null, "text": "é",
                                     "list": [1, "a", [], {}], "map": {"k": "v"}})"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "echo");
  const EncodableValue expected = mapOf({
      {"small", EncodableValue(std::int32_t{-2147483647 - 1})},
      {"wide", EncodableValue(std::int64_t{2147483648})},
      {"narrowest", EncodableValue(std::int64_t{-2147483649})},
      {"huge", EncodableValue(18446744073709551615.0)},
      {"float", EncodableValue(1.5)},
      {"whole float", EncodableValue(2.0)},
      {"yes", EncodableValue(true)},
      {"no", EncodableValue(false)},
      {"nothing", EncodableValue()},
      {"text", EncodableValue("é")},
      {"list", EncodableValue(EncodableList{1, "a", EncodableList{}, EncodableMap{}})},
      {"map", mapOf({{"k", "v"}})},
  });
  EXPECT_EQ(calls[0].arguments, expected);

  ASSERT_FALSE(result.standardOutput.empty());
  EXPECT_EQ(result.standardOutput.find('\n'), result.standardOutput.size() - 1) << "exactly one line";
  const auto printed = nlohmann::json::parse(result.standardOutput);
  EXPECT_EQ(printed["wide"], 2147483648);
  EXPECT_EQ(printed["huge"], 18446744073709551615.0);
  EXPECT_TRUE(printed["nothing"].is_null());
  EXPECT_EQ(printed["list"], nlohmann::json::parse(R"([1, "a", [], {}])"));
  EXPECT_EQ(printed["text"], "é");
}

// A time-out beyond what the clock can count is a deadline the clock's last
// moment, not one that overflows into the past: the call is answered.
TEST_F(TalvenctlTest, ATimeOutTooLongForTheClockStillWaitsForTheReply) {
  for (const char* seconds : {"9.3e9", "1e10", "1e300", "1.7976931348623157e308"}) {
    const auto result = talvenctl({"--timeout", seconds, "call", "echo", "\"answered\""});
    EXPECT_EQ(result.exitStatus, 0) << seconds << ": " << result.standardError;
    EXPECT_EQ(result.standardOutput, "\"answered\"\n") << seconds;
  }
}

TEST_F(TalvenctlTest, WithoutArgumentsTheCallCarriesNull) {
  const auto result = talvenctl({"call", "echo"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].arguments.isNull());
  EXPECT_EQ(result.standardOutput, "null\n");
}

TEST_F(TalvenctlTest, TypedListsAndNonTextKeysComeBackAsPlainJson) {
  const auto result = talvenctl({"call", "typed"});
  ASSERT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(nlohmann::json::parse(result.standardOutput), nlohmann::json::parse(R"({
      "1": "integer key", "[1,\"a\"]": "list key", "bytes": [0, 255], "int32s": [-1, 2],
      "int64s": [1099511627776], "doubles": [0.5], "floats": [0.25], "wide": -1099511627776,
      "notANumber": null})"));
}

TEST_F(TalvenctlTest, AnErrorReplyPrintsCodeMessageAndDetailsAndExitsOne) {
  const struct {
    const char* method;
    const char* printed;
  } cases[] = {
      {"fail", R"({"code":"some_code","message":"Some message","details":{"why":"because"}})"},
      {"failBare", R"({"code":"bare","message":null,"details":null})"},
  };
  for (const auto& testCase : cases) {
    const auto result = talvenctl({"call", testCase.method});
    EXPECT_EQ(result.exitStatus, 1) << testCase.method;
    EXPECT_EQ(result.standardOutput, std::string(testCase.printed) + "\n");
  }
}

TEST_F(TalvenctlTest, AnEmptyReplyExitsThreeWithNothingPrinted) {
  for (const auto& arguments : {std::vector<std::string>{"call", "notServed"},
                                std::vector<std::string>{"--channel", "no/such/channel", "call", "echo"}}) {
    const auto result = talvenctl(arguments);
    EXPECT_EQ(result.exitStatus, 3) << arguments[1];
    EXPECT_EQ(result.standardOutput, "");
  }
  EXPECT_EQ(calls.size(), 1u) << "the unknown channel reached no handler";
}

TEST_F(TalvenctlTest, AHostThatCannotBeReachedExitsTwoWithAMessageOnStandardError) {
  // No socket; a socket that nobody accepts on; a full queue; a host that never answers in time.
  testing::writeFile(runtime.file("not-a-socket"), "");
  const std::string unserved = runtime.file("unserved.sock");
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, unserved.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  listener.reset();  // the entry stays, refusing connections
  // A listener that accepts nothing, its queue already full.
  const std::string full = runtime.file("full.sock");
  UniqueFd fullListener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::strncpy(address.sun_path, full.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fullListener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(fullListener.get(), 0), 0);
  std::vector<UniqueFd> queued;
  for (;;) {
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ASSERT_EQ(errno, EAGAIN);
      break;
    }
    queued.push_back(std::move(client));
    ASSERT_LT(queued.size(), 64u);
  }

  // The message names the system's reason for a refused connection.
  const struct {
    std::vector<std::string> arguments;
    std::string message;
  } cases[] = {
      {{"--socket", runtime.file("missing.sock"), "call", "echo"},
       "talvenctl: cannot connect to " + runtime.file("missing.sock") + ": No such file or directory\n"},
      {{"--socket", runtime.file("not-a-socket"), "call", "echo"},
       "talvenctl: cannot connect to " + runtime.file("not-a-socket") + ": Connection refused\n"},
      {{"--socket", unserved, "call", "echo"}, "talvenctl: cannot connect to " + unserved + ": Connection refused\n"},
      // A full queue is waited out, up to the time-out.
      {{"--socket", full, "--timeout", "0.3", "call", "echo"}, "talvenctl: timed out connecting to " + full + "\n"},
      {{"--socket", socketPath, "--timeout", "0.3", "call", "hold"}, "talvenctl: timed out waiting for the host\n"},
  };
  for (const auto& c : cases) {
    const auto result = talvenctl(c.arguments, false);
    EXPECT_EQ(result.exitStatus, 2) << c.arguments[1] << " " << c.arguments.back();
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, c.message);
  }
}

// The --timeout holds whatever arrives: a server that streams well-formed
// replies to another request, or the reply's own frame a few bytes at a time,
// without end.
TEST_F(TalvenctlTest, TheTimeOutHoldsWhileBytesKeepArriving) {
  // The smallest frame there is, "not implemented" for a request never sent:
  // the most work for the client a byte.
  const Bytes otherReply = encodeReplyFrame(999, Bytes());
  Bytes stream;
  while (stream.size() < (1u << 20)) stream.insert(stream.end(), otherReply.begin(), otherReply.end());
  // The frame of request 1 (talvenctl's first), whose end never comes.
  Bytes endless = littleEndian32(static_cast<std::uint32_t>(kMaximumFrameBytes));
  endless.insert(endless.end(), {1, 0, 0, 0});
  endless.resize(endless.size() + (1u << 20), 0);
  const struct {
    const char* what;
    const Bytes* bytes;
    std::size_t piece;  // bytes a send
  } cases[] = {{"replies to another request", &stream, stream.size()}, {"a frame trickling in", &endless, 16}};
  for (const auto& testCase : cases) {
    SCOPED_TRACE(testCase.what);
    const std::string path = runtime.file("streaming.sock");
    ::unlink(path.c_str());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener.get(), 1), 0);
    std::thread server([&] {
      const UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!client) return;
      // Until talvenctl has gone.
      for (std::size_t offset = 0;;) {
        const std::size_t count = std::min(testCase.piece, testCase.bytes->size() - offset);
        if (::send(client.get(), testCase.bytes->data() + offset, count, MSG_NOSIGNAL) <= 0) return;
        offset = (offset + count) % testCase.bytes->size();
        if (testCase.piece < testCase.bytes->size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Ten times its time-out as a bound on this side: a client that reads on
    // past its deadline is killed there.
    const auto result = testing::runCommand(
        {testing::builtProgram("talvenctl"), "--socket", path, "--timeout", "1", "call", "echo"}, nullptr, std::chrono::seconds(10));
    ::shutdown(listener.get(), SHUT_RDWR);
    server.join();
    EXPECT_EQ(result.exitStatus, 2) << result.standardError;
    EXPECT_NE(result.standardError.find("timed out"), std::string::npos) << result.standardError;
  }
}

TEST_F(TalvenctlTest, VerbsSendTheirMethodsWithTheirArgumentsExactly) {
  const std::string record = "v2 4242 1700000000 123456\n";
  const std::string recordFile = runtime.file("record");
  testing::writeFile(recordFile, record);
  const EncodableValue directory = mapOf({{"directory", "/run/core"}});
  const EncodableValue withRecord = mapOf({{"directory", "/run/core"}, {"expectedContents", EncodableValue(record)}});
  const struct {
    std::vector<std::string> arguments;
    const char* method;
    EncodableValue sent;
  } cases[] = {
      {{"launch", "/run/core"}, "launchOwnedCore", directory},
      {{"stop", "/run/core"}, "terminateOwnedCore", directory},
      {{"status", "/run/core", "--record-file", recordFile}, "ownedCoreStatus", withRecord},
      {{"stop-record", "/run/core", "--record", record}, "terminateOwnedCoreRecord", withRecord},
      {{"remove-record", "/run/core", "--record-line", record.substr(0, record.size() - 1)},
       "removeOwnedCorePidRecord", withRecord},
      {{"status", "/run/core", "--record", ""}, "ownedCoreStatus",
       mapOf({{"directory", "/run/core"}, {"expectedContents", ""}})},
      {{"begin"}, "beginProxyLifecycleTransaction", EncodableValue()},
      {{"end", "0F3C-TOKEN"}, "endProxyLifecycleTransaction", mapOf({{"token", "0F3C-TOKEN"}})},
      {{"services"}, "listNetworkServiceIdentities", EncodableValue()},
  };
  for (const auto& testCase : cases) {
    calls.clear();
    const auto result = talvenctl(testCase.arguments);
    EXPECT_EQ(result.exitStatus, 0) << testCase.method << ": " << result.standardError;
    ASSERT_EQ(calls.size(), 1u) << testCase.method;
    EXPECT_EQ(calls[0].method, testCase.method);
    EXPECT_EQ(calls[0].arguments, testCase.sent) << testCase.method;
  }
}

std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::string nestedObjects(int depth) {
  std::string text;
  for (int level = 0; level < depth; ++level) text += "{\"a\":";
  return text + "null" + std::string(depth, '}');
}

// The codec's own depth bound is the bound: as deep as the host accepts is
// sent, one level more is a usage error, and no depth is a crash.
TEST_F(TalvenctlTest, ArgumentsUpToTheCodecsDepthAreSent) {
  const std::string brackets(200, '[');
  for (const std::string& arguments : {nestedArrays(kMaximumDecodingDepth), nestedObjects(kMaximumDecodingDepth),
                                       "[\"" + brackets + "\\\"" + brackets + "\"]"}) {
    const auto result = talvenctl({"call", "echo", arguments});
    EXPECT_EQ(result.exitStatus, 0) << arguments.substr(0, 80) << result.standardError;
    if (result.exitStatus == 0) {
      EXPECT_EQ(nlohmann::json::parse(result.standardOutput), nlohmann::json::parse(arguments));
    }
  }
  EXPECT_EQ(calls.size(), 3u);
}

TEST_F(TalvenctlTest, UsageErrorsSendNothing) {
  const std::vector<std::string> cases[] = {
      {"call", "echo", nestedArrays(kMaximumDecodingDepth + 1)},
      {"call", "echo", nestedObjects(kMaximumDecodingDepth + 1)},
      {"call", "echo", nestedArrays(60000)},
      {"call", "echo", std::string(60000, '[')},
      {"call", "echo", "{not json"},
      {"status", "/run/core"},
      {"status", "/run/core", "--record", "a", "--record-line", "b"},
      {"status", "/run/core", "--record-file", runtime.file("missing")},
      {"call"},
      {"--timeout", "0", "call", "echo"},
      {"--timeout", "-1", "call", "echo"},
      {"--timeout", "nan", "call", "echo"},
      {"--timeout", "NaN", "call", "echo"},
      {"--timeout", "inf", "call", "echo"},
      {"--timeout", "soon", "call", "echo"},
      {"frobnicate"},
  };
  for (const auto& arguments : cases) {
    const auto result = talvenctl(arguments);
    EXPECT_EQ(result.exitStatus, 64) << arguments.back().substr(0, 80);
    EXPECT_FALSE(result.standardError.empty()) << arguments.back().substr(0, 80);
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(TalvenctlTest, WithoutASocketOptionItUsesTheHostsPlaceInTheUserTemporaryDirectory) {
  auto environment = platform::currentEnvironment();
  environment["XDG_RUNTIME_DIR"] = runtime.path();
  const auto result = talvenctl({"call", "echo", "\"found\""}, false, &environment);
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  EXPECT_EQ(result.standardOutput, "\"found\"\n");
}

}  // namespace
}  // namespace talven::platform::flutter
