// Method calls and replies between the binary messenger and a method
// channel, without a socket.
#include "platform/flutter/method_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace talven::platform::flutter {
namespace {

constexpr char kChannel[] = "test/methods";

// Every reply the messenger hands back for one dispatched message.
struct Replies {
  std::vector<Bytes> received;
  BinaryReply collector() {
    return [this](Bytes reply) { received.push_back(std::move(reply)); };
  }
};

class MethodChannelTest : public ::testing::Test {
 protected:
  // Dispatches one call and returns every reply that came back.
  std::vector<Bytes> dispatch(const Bytes& message, const std::string& channel = kChannel) {
    Replies replies;
    messenger.dispatch(channel, message, replies.collector());
    return replies.received;
  }
  std::vector<Bytes> dispatchCall(const std::string& method, const EncodableValue& arguments = EncodableValue()) {
    return dispatch(encodeMethodCall(MethodCall{method, arguments}));
  }

  BinaryMessenger messenger;
};

TEST_F(MethodChannelTest, TheHandlerSeesTheDecodedCallAndItsAnswerIsEncoded) {
  std::optional<MethodCall> seen;
  MethodChannel(kChannel, messenger).setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    seen = call;
    if (call.method == "succeed") result.success(EncodableValue(EncodableList{1, "two"}));
    if (call.method == "fail") result.error("bad_thing", "It went wrong", EncodableValue("details"));
    if (call.method == "failBare") result.error("bare");
    if (call.method == "unknown") result.notImplemented();
  });

  const EncodableValue arguments(EncodableMap{{EncodableValue("directory"), EncodableValue("/run/x")}});
  EXPECT_EQ(dispatchCall("succeed", arguments),
            std::vector<Bytes>{encodeSuccessEnvelope(EncodableValue(EncodableList{1, "two"}))});
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method, "succeed");
  EXPECT_EQ(seen->arguments, arguments);

  const auto failed = dispatchCall("fail");
  ASSERT_EQ(failed.size(), 1u);
  const auto envelope = decodeEnvelope(failed[0]);
  ASSERT_TRUE(envelope);
  EXPECT_TRUE(envelope->isError);
  EXPECT_EQ(envelope->errorCode, "bad_thing");
  EXPECT_EQ(envelope->errorMessage, EncodableValue("It went wrong"));
  EXPECT_EQ(envelope->errorDetails, EncodableValue("details"));

  EXPECT_EQ(dispatchCall("failBare"), std::vector<Bytes>{encodeErrorEnvelope("bare", std::nullopt, EncodableValue())});
  EXPECT_EQ(dispatchCall("unknown"), std::vector<Bytes>{Bytes()}) << "not implemented is the empty reply";
}

TEST_F(MethodChannelTest, AResultAnswersOnceAndADroppedOneAnswersNotImplemented) {
  std::vector<MethodResult> kept;
  MethodChannel(kChannel, messenger).setMethodCallHandler([&](const MethodCall& call, MethodResult result) {
    if (call.method == "twice") {
      const MethodResult copy = result;
      copy.success("first");
      result.error("second");
      result.notImplemented();
    } else if (call.method == "keep") {
      kept.push_back(result);
    }
    // "drop": the result goes unanswered
  });

  EXPECT_EQ(dispatchCall("twice"), std::vector<Bytes>{encodeSuccessEnvelope("first")});
  EXPECT_EQ(dispatchCall("drop"), std::vector<Bytes>{Bytes()});

  Replies replies;
  messenger.dispatch(kChannel, encodeMethodCall(MethodCall{"keep", EncodableValue()}), replies.collector());
  EXPECT_TRUE(replies.received.empty()) << "a kept result has not answered yet";
  kept.front().success(true);
  kept.clear();
  EXPECT_EQ(replies.received, std::vector<Bytes>{encodeSuccessEnvelope(true)}) << "and dropping it later adds nothing";
}

TEST_F(MethodChannelTest, RacingAnswersFromManyThreadsDeliverExactlyOne) {
  std::optional<MethodResult> kept;
  MethodChannel(kChannel, messenger).setMethodCallHandler([&](const MethodCall&, MethodResult result) { kept = result; });
  std::atomic<int> delivered{0};
  messenger.dispatch(kChannel, encodeMethodCall(MethodCall{"race", EncodableValue()}), [&](Bytes) { ++delivered; });
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int index = 0; index < 8; ++index) {
    threads.emplace_back([&, result = *kept, index] {
      while (!go) {
      }
      result.success(index);
    });
  }
  kept.reset();
  go = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(delivered, 1);
}

TEST_F(MethodChannelTest, MessagesThatAreNotCallsAndUnservedChannelsGetTheEmptyReply) {
  int handled = 0;
  MethodChannel(kChannel, messenger).setMethodCallHandler([&](const MethodCall&, MethodResult result) {
    ++handled;
    result.success();
  });
  Bytes trailing = encodeMethodCall(MethodCall{"m", EncodableValue()});
  trailing.push_back(0);
  for (const Bytes& message : {Bytes(), Bytes{0x07}, Bytes{0x01, 0x00}, trailing}) {
    EXPECT_EQ(dispatch(message), std::vector<Bytes>{Bytes()});
  }
  EXPECT_EQ(handled, 0);
  EXPECT_EQ(dispatch(encodeMethodCall(MethodCall{"m", EncodableValue()}), "other/channel"), std::vector<Bytes>{Bytes()});

  MethodChannel(kChannel, messenger).setMethodCallHandler(nullptr);
  EXPECT_EQ(dispatchCall("m"), std::vector<Bytes>{Bytes()}) << "a removed handler serves nothing";
  EXPECT_EQ(handled, 0);
}

TEST_F(MethodChannelTest, AHandlerMayReplaceItselfWhileItRuns) {
  int firstRuns = 0;
  MethodChannel channel(kChannel, messenger);
  const std::string answer(64, 'f');  // held on the heap by the handler's own copy
  channel.setMethodCallHandler([&, answer](const MethodCall&, MethodResult result) {
    ++firstRuns;
    channel.setMethodCallHandler([](const MethodCall&, MethodResult later) { later.success("second"); });
    result.success(answer);  // its captures are still alive, though the handler was replaced
  });
  EXPECT_EQ(dispatchCall("m"), std::vector<Bytes>{encodeSuccessEnvelope(answer)});
  EXPECT_EQ(dispatchCall("m"), std::vector<Bytes>{encodeSuccessEnvelope("second")});
  EXPECT_EQ(firstRuns, 1);
}

}  // namespace
}  // namespace talven::platform::flutter
