// The channel's argument rules and replies, through the real socket of a
// real host process, with talvenctl as the client.
#include "app/core_process_channel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "app/app_delegate.h"
#include "platform/application.h"
#include "platform/file_system.h"
#include "platform/flutter/channel_client.h"
#include "platform/main_queue.h"
#include "platform/serial_queue.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/proxy_settings_fixture.h"

namespace talven::app {
namespace {

using nlohmann::json;
using testing::processIsAlive;

class CoreProcessChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sandbox = new testing::HostSandbox();
    ASSERT_TRUE(sandbox->startHost()) << sandbox->hostLog();
  }
  static void TearDownTestSuite() {
    delete sandbox;
    sandbox = nullptr;
  }
  static testing::CommandResult call(const std::string& method, const std::string& arguments = "") {
    std::vector<std::string> command{"call", method};
    if (!arguments.empty()) command.push_back(arguments);
    return sandbox->talvenctl(command);
  }
  static testing::HostSandbox* sandbox;
};

testing::HostSandbox* CoreProcessChannelTest::sandbox = nullptr;

// Every error message of the channel, exactly as the interface shows it.
const std::map<std::string, std::string> kErrorMessages = {
    {"core_process_unavailable", "TALVEN process lifecycle delegate is unavailable"},
    {"application_termination_pending", "TALVEN is already committed to application termination"},
    {"invalid_proxy_lifecycle_token", "A proxy lifecycle token is required"},
    {"network_service_identities_unavailable", "Stable macOS network-service identities are unavailable"},
    {"invalid_core_process_arguments", "An absolute runtime directory is required"},
    {"invalid_core_pid_record", "The expected VeyraCore PID record is required"},
    {"core_launch_failed", "VeyraCore could not be launched with a durable identity"},
};

std::string errorCode(const testing::CommandResult& result) {
  if (result.exitStatus != 1) return "exit " + std::to_string(result.exitStatus) + ": " + result.standardOutput;
  return json::parse(result.standardOutput).at("code").get<std::string>();
}

TEST_F(CoreProcessChannelTest, ArgumentRulesAnswerWithTheErrorTable) {
  const struct {
    const char* method;
    const char* arguments;
    const char* code;
  } cases[] = {
      {"endProxyLifecycleTransaction", "", "invalid_proxy_lifecycle_token"},
      {"endProxyLifecycleTransaction", R"(["token"])", "invalid_proxy_lifecycle_token"},
      {"endProxyLifecycleTransaction", R"({"token": 7})", "invalid_proxy_lifecycle_token"},
      {"endProxyLifecycleTransaction", R"({"token": ""})", "invalid_proxy_lifecycle_token"},
      {"noSuchMethod", "", "invalid_core_process_arguments"},
      {"launchOwnedCore", "", "invalid_core_process_arguments"},
      {"launchOwnedCore", R"({"directory": "relative/dir"})", "invalid_core_process_arguments"},
      {"launchOwnedCore", R"({"directory": 42})", "invalid_core_process_arguments"},
      {"launchOwnedCore", R"({"directory": ""})", "invalid_core_process_arguments"},
      {"launchOwnedCore", R"({"Directory": "/tmp"})", "invalid_core_process_arguments"},
      {"terminateOwnedCore", R"([])", "invalid_core_process_arguments"},
      {"ownedCoreStatus", R"({"directory": "/tmp"})", "invalid_core_pid_record"},
      {"ownedCoreStatus", R"({"directory": "/tmp", "expectedContents": 3})", "invalid_core_pid_record"},
      {"terminateOwnedCoreRecord", R"({"directory": "/tmp"})", "invalid_core_pid_record"},
      {"removeOwnedCorePidRecord", R"({"directory": "/tmp", "expectedContents": null})", "invalid_core_pid_record"},
      {"removeOwnedCorePidRecord", R"({"expectedContents": "v2 2 1 0\n"})", "invalid_core_process_arguments"},
  };
  for (const auto& c : cases) {
    const auto result = call(c.method, c.arguments);
    EXPECT_EQ(errorCode(result), c.code) << c.method << " " << c.arguments;
    if (result.exitStatus == 1) {
      const auto reply = json::parse(result.standardOutput);
      EXPECT_TRUE(reply.at("details").is_null()) << c.method;
      EXPECT_EQ(reply.at("message"), kErrorMessages.at(c.code)) << c.method;
    }
  }
}

// Arguments must be a map with text keys; a map holding any other key fails
// the first key its method reads. A directory holding a NUL is no path.
TEST_F(CoreProcessChannelTest, ArgumentMapsWithOtherKeysAndNulDirectoriesAreRefused) {
  using platform::flutter::EncodableMap;
  using platform::flutter::EncodableValue;
  const std::string directory = sandbox->makeRuntimeDirectory("nul", "");
  const auto text = [](const std::string& value) { return EncodableValue(value); };
  const EncodableValue record = text("v2 4242 17 0\n");
  const struct {
    const char* method;
    EncodableMap arguments;
    const char* code;
  } cases[] = {
      {"launchOwnedCore", {{EncodableValue(1), text("x")}, {text("directory"), text(directory)}},
       "invalid_core_process_arguments"},
      {"noSuchMethod", {{EncodableValue(true), text("x")}, {text("directory"), text("/tmp")}},
       "invalid_core_process_arguments"},
      {"ownedCoreStatus",
       {{EncodableValue(), text("x")}, {text("directory"), text("/tmp")}, {text("expectedContents"), record}},
       "invalid_core_process_arguments"},
      {"endProxyLifecycleTransaction", {{EncodableValue(1), text("x")}, {text("token"), text("t")}},
       "invalid_proxy_lifecycle_token"},
      {"launchOwnedCore", {{text("directory"), text(directory + std::string("\0/x", 3))}},
       "invalid_core_process_arguments"},
      {"terminateOwnedCore", {{text("directory"), text(std::string("/tmp\0", 5))}},
       "invalid_core_process_arguments"},
      {"removeOwnedCorePidRecord",
       {{text("directory"), text(directory + std::string("\0", 1))}, {text("expectedContents"), record}},
       "invalid_core_process_arguments"},
  };
  for (const auto& c : cases) {
    const auto reply = sandbox->call(c.method, EncodableValue(c.arguments));
    ASSERT_TRUE(reply && *reply) << c.method;
    EXPECT_TRUE((*reply)->isError) << c.method;
    EXPECT_EQ((*reply)->errorCode, c.code) << c.method;
    EXPECT_EQ((*reply)->errorMessage, EncodableValue(kErrorMessages.at(c.code))) << c.method;
    EXPECT_EQ((*reply)->errorDetails, EncodableValue()) << c.method;
  }
  EXPECT_FALSE(platform::pathEntryExists(directory + "/VeyraCore.pid")) << "nothing was launched";
}

// The identity map as the tool lists it, name to identifier; none is an error.
TEST_F(CoreProcessChannelTest, NetworkServiceIdentitiesAreRepliedAsNameToIdentifier) {
  const struct {
    const char* what;
    json services;
    json faults;
    std::optional<json> identities;  // none: the error
  } cases[] = {
      {"two services",
       json::array({{{"name", "Wi-Fi"}, {"serviceID", "8A2F-0001"}}, {{"name", "Ethernet"}, {"serviceID", "8A2F-0002"}}}),
       json::array(), json{{"Ethernet", "8A2F-0002"}, {"Wi-Fi", "8A2F-0001"}}},
      {"no services", json::array(), json::array(), json::object()},
      {"a service without identifier", json::array({{{"name", "Wi-Fi"}, {"serviceID", nullptr}}}), json::array(),
       std::nullopt},
      {"the tool fails", json::array({{{"name", "Wi-Fi"}, {"serviceID", "8A2F-0001"}}}),
       json::array({{{"verb", "-listnetworkserviceids"}, {"action", "fail"}}}), std::nullopt},
  };
  for (const auto& c : cases) {
    testing::writeFile(sandbox->networkSetupState(), json{{"services", c.services}, {"faults", c.faults}}.dump());
    const auto result = call("listNetworkServiceIdentities");
    if (c.identities) {
      ASSERT_EQ(result.exitStatus, 0) << c.what << result.standardOutput;
      EXPECT_EQ(json::parse(result.standardOutput), *c.identities) << c.what;
    } else {
      ASSERT_EQ(result.exitStatus, 1) << c.what << result.standardOutput;
      const auto reply = json::parse(result.standardOutput);
      EXPECT_EQ(reply.at("code"), "network_service_identities_unavailable") << c.what;
      EXPECT_EQ(reply.at("message"), kErrorMessages.at("network_service_identities_unavailable")) << c.what;
      EXPECT_TRUE(reply.at("details").is_null()) << c.what;
    }
  }
}

// A launch that fails says why in its details, as text.
TEST_F(CoreProcessChannelTest, FailedLaunchRepliesItsReasonAsDetails) {
  const std::string directory = sandbox->makeRuntimeDirectory("no-core", "");
  std::filesystem::remove(directory + "/VeyraCore");
  const auto result = call("launchOwnedCore", json{{"directory", directory}}.dump());
  ASSERT_EQ(result.exitStatus, 1) << result.standardOutput;
  const auto reply = json::parse(result.standardOutput);
  EXPECT_EQ(reply.at("code"), "core_launch_failed");
  EXPECT_EQ(reply.at("message"), kErrorMessages.at("core_launch_failed"));
  ASSERT_TRUE(reply.at("details").is_string());
  EXPECT_EQ(reply.at("details").get<std::string>().rfind("VeyraCore", 0), 0u) << reply.at("details");
}

TEST_F(CoreProcessChannelTest, UnservedMethodWithAnAbsoluteDirectoryIsNotImplemented) {
  EXPECT_EQ(call("noSuchMethod", R"({"directory": "/tmp"})").exitStatus, 3);
  EXPECT_EQ(call("OwnedCoreStatus", R"({"directory": "/tmp", "expectedContents": ""})").exitStatus, 3)
      << "method names are case-sensitive";
}

// Tokens are fresh upper-case UUIDs that end once, by their text from any
// connection, or with the connection that began them.
TEST_F(CoreProcessChannelTest, TransactionTokensAreFreshUpperCaseUuidsThatEndOnce) {
  using platform::flutter::EncodableMap;
  using platform::flutter::EncodableValue;
  // The sandbox's own connection stays open between calls, and so do its tokens.
  const auto begin = [](const EncodableValue& arguments) -> std::string {
    const auto reply = sandbox->call("beginProxyLifecycleTransaction", arguments);
    if (!reply || !*reply || (*reply)->isError) return "no token";
    const auto* token = (*reply)->result.getIf<std::string>();
    return token != nullptr ? *token : "no token";
  };
  const std::string token = begin(EncodableValue(EncodableMap{{EncodableValue("ignored"), EncodableValue(true)}}));
  const std::string second = begin(EncodableValue());
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
      << token;
  EXPECT_NE(token, second);
  const std::string arguments = json{{"token", token}}.dump();
  EXPECT_EQ(call("endProxyLifecycleTransaction", arguments).standardOutput, "true\n");
  EXPECT_EQ(call("endProxyLifecycleTransaction", arguments).standardOutput, "false\n");
  EXPECT_EQ(call("endProxyLifecycleTransaction", R"({"token": "never-granted"})").standardOutput, "false\n");
  EXPECT_EQ(call("endProxyLifecycleTransaction", json{{"token", second}}.dump()).standardOutput, "true\n");
  // A plain talvenctl begin prints a token that ended as its connection closed.
  const auto closed = call("beginProxyLifecycleTransaction");
  ASSERT_EQ(closed.exitStatus, 0) << closed.standardOutput << closed.standardError;
  const std::string ended = json{{"token", json::parse(closed.standardOutput).get<std::string>()}}.dump();
  EXPECT_EQ(call("endProxyLifecycleTransaction", ended).standardOutput, "false\n");
}

TEST_F(CoreProcessChannelTest, RecordTextsThatNameNothingTouchNothing) {
  const std::string directory = sandbox->makeRuntimeDirectory("untouched", "");
  const std::string pidFile = directory + "/VeyraCore.pid";
  testing::writeFile(pidFile, "v2 4242 17 0\n");
  const auto ask = [&](const std::string& method, const std::string& expected) {
    return call(method, json{{"directory", directory}, {"expectedContents", expected}}.dump());
  };
  EXPECT_EQ(ask("ownedCoreStatus", "").standardOutput, "null\n");
  EXPECT_EQ(ask("ownedCoreStatus", "v2 4242 17 0\n").standardOutput, "null\n") << "no tracked core";
  EXPECT_EQ(ask("removeOwnedCorePidRecord", "").standardOutput, "false\n");
  EXPECT_EQ(ask("removeOwnedCorePidRecord", "not a record").standardOutput, "false\n");
  EXPECT_EQ(ask("removeOwnedCorePidRecord", "v2 4242 17 1\n").standardOutput, "false\n");
  EXPECT_EQ(testing::readFile(pidFile), "v2 4242 17 0\n");
  // A text that is no record removes nothing, even a file that holds it.
  const std::string garbageFile = sandbox->makeRuntimeDirectory("garbage-record", "") + "/VeyraCore.pid";
  testing::writeFile(garbageFile, "not a record\n");
  EXPECT_EQ(call("removeOwnedCorePidRecord",
                 json{{"directory", platform::parentDirectory(garbageFile)}, {"expectedContents", "not a record\n"}}.dump())
                .standardOutput,
            "false\n");
  EXPECT_EQ(testing::readFile(garbageFile), "not a record\n");
  // The exact text removes the record; without a record file the answer is true too.
  EXPECT_EQ(ask("removeOwnedCorePidRecord", "v2 4242 17 0\n").standardOutput, "true\n");
  EXPECT_FALSE(platform::pathEntryExists(pidFile));
  EXPECT_EQ(ask("removeOwnedCorePidRecord", "v2 4242 17 0\n").standardOutput, "true\n");
}

// Hostile bytes on some connections never stop the host serving the others.
TEST_F(CoreProcessChannelTest, HostileInputClosesOnlyItsConnection) {
  using platform::flutter::ChannelClient;
  const auto deadline = [] { return std::chrono::steady_clock::now() + std::chrono::seconds(10); };
  const std::string socket = sandbox->socketPath();

  ChannelClient bystander;
  ASSERT_TRUE(bystander.connect(socket, deadline()));
  const auto endCall = platform::flutter::encodeMethodCall(
      {"endProxyLifecycleTransaction",
       platform::flutter::EncodableValue(platform::flutter::EncodableMap{
           {platform::flutter::EncodableValue("token"), platform::flutter::EncodableValue("x")}})});
  const auto served = [&] {
    const auto reply = bystander.call("talven/core_process", endCall, deadline());
    return reply && !reply->empty();
  };
  ASSERT_TRUE(served());

  // Not a method call, and an unknown channel: the empty reply, and the
  // connection stays usable.
  ChannelClient confused;
  ASSERT_TRUE(confused.connect(socket, deadline()));
  const auto junk = confused.call("talven/core_process", {0xff, 0x00, 0x13}, deadline());
  ASSERT_TRUE(junk);
  EXPECT_TRUE(junk->empty());
  const auto elsewhere = confused.call("talven/elsewhere", endCall, deadline());
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());
  EXPECT_TRUE(confused.call("talven/core_process", endCall, deadline()).has_value());

  // A frame announced longer than 1 MiB, and one cut off mid-frame.
  const std::uint8_t oversized[] = {0x01, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00};
  ChannelClient greedy;
  ASSERT_TRUE(greedy.connect(socket, deadline()));
  ASSERT_TRUE(greedy.sendBytes(oversized, sizeof oversized, deadline()));
  EXPECT_FALSE(greedy.receiveReply(deadline())) << "closed by the host";
  ChannelClient truncated;
  ASSERT_TRUE(truncated.connect(socket, deadline()));
  const auto frame = platform::flutter::encodeRequestFrame(7, "talven/core_process", endCall);
  ASSERT_TRUE(frame);
  ASSERT_TRUE(truncated.sendBytes(frame->data(), frame->size() / 2, deadline()));
  truncated.close();

  EXPECT_TRUE(served()) << "the bystander is served all the while";
  EXPECT_TRUE(sandbox->hostIsRunning());
}

// A transaction begins only after the work queued before it has finished,
// and its reply comes before the replies of work queued after it; once a
// quit is held no transaction begins.
TEST(CoreProcessChannelTransactions, BeginWaitsForEarlierWorkAndIsRefusedWhileAQuitIsHeld) {
  using platform::flutter::EncodableMap;
  using platform::flutter::EncodableValue;
  testing::HostSandbox sandbox;
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  // A core that ignores SIGTERM keeps its stop busy for a few seconds.
  const std::string directory = sandbox.makeRuntimeDirectory("slow-stop", "on_sigterm: ignore\n");
  const auto launched = sandbox.talvenctl({"launch", directory});
  ASSERT_EQ(launched.exitStatus, 0) << launched.standardOutput;
  const pid_t core = json::parse(launched.standardOutput).at("pid").get<pid_t>();

  platform::flutter::ChannelClient client;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ASSERT_TRUE(client.connect(sandbox.socketPath(), deadline));
  const auto send = [&](std::uint32_t id, const std::string& method, EncodableMap arguments) {
    return client.sendRequest(id, "talven/core_process",
                              platform::flutter::encodeMethodCall({method, EncodableValue(std::move(arguments))}),
                              deadline);
  };
  constexpr std::uint32_t kStop = 1, kBegin = 2, kEnd = 3;
  ASSERT_TRUE(send(kStop, "terminateOwnedCore", {{EncodableValue("directory"), EncodableValue(directory)}}));
  ASSERT_TRUE(send(kBegin, "beginProxyLifecycleTransaction", {}));
  ASSERT_TRUE(send(kEnd, "endProxyLifecycleTransaction", {{EncodableValue("token"), EncodableValue("later")}}));
  std::vector<std::uint32_t> order;
  std::string token;
  while (order.size() < 3) {
    const auto frame = client.receiveReply(deadline);
    ASSERT_TRUE(frame) << client.failure();
    order.push_back(frame->requestId);
    if (frame->requestId != kBegin) continue;
    // A stop that ran out of checks on a loaded machine has finished too,
    // with its core still dying.
    EXPECT_TRUE(!processIsAlive(core) ||
                sandbox.hostLog().find("VeyraCore exit could not be confirmed") != std::string::npos)
        << "granted before the earlier stop finished";
    const auto envelope = platform::flutter::decodeEnvelope(frame->reply);
    ASSERT_TRUE(envelope && !envelope->isError);
    ASSERT_NE(envelope->result.getIf<std::string>(), nullptr);
    token = *envelope->result.getIf<std::string>();
  }
  const auto position = [&](std::uint32_t id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
  EXPECT_LT(position(kBegin), position(kEnd));

  // The open token holds the quit; a new transaction is refused meanwhile.
  ::kill(sandbox.hostPid(), SIGTERM);
  testing::CommandResult refused;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  do {
    refused = sandbox.talvenctl({"begin"});
    // One granted before the quit was held must not hold it for ever.
    if (refused.exitStatus == 0) sandbox.talvenctl({"end", json::parse(refused.standardOutput).get<std::string>()});
  } while (refused.exitStatus == 0 && std::chrono::steady_clock::now() < until);
  ASSERT_EQ(refused.exitStatus, 1) << refused.standardOutput;
  const auto reply = json::parse(refused.standardOutput);
  EXPECT_EQ(reply.at("code"), "application_termination_pending");
  EXPECT_EQ(reply.at("message"), kErrorMessages.at("application_termination_pending"));
  EXPECT_TRUE(reply.at("details").is_null());
  EXPECT_EQ(sandbox.talvenctl({"end", token}).standardOutput, "true\n");
  EXPECT_EQ(sandbox.waitForHostExit(std::chrono::seconds(30)), 0) << sandbox.hostLog();
}

// A host whose identity listings each hang for a second before they answer,
// with a journal of the tool's runs.
bool startHostWhoseListingsHang(testing::HostSandbox& sandbox, const std::string& journal) {
  sandbox.setEnvironment("TALVEN_NETWORKSETUP_JOURNAL", journal);
  testing::writeOwnedNetworkState(sandbox, R"([{"verb": "-listnetworkserviceids", "action": "hang", "seconds": 1}])");
  return sandbox.startHost();
}

// A begin waits for the work queued before it, but the main thread does not:
// behind one client's backlog of hanging listings, another client's begin
// waits while an argument error and a quit signal are answered. The quit came
// first, so the begin is refused once its turn comes.
TEST(CoreProcessChannelTransactions, APendingBeginLeavesTheMainThreadFree) {
  using platform::flutter::EncodableValue;
  testing::HostSandbox sandbox;
  const std::string journal = sandbox.root() + "/journal.jsonl";
  ASSERT_TRUE(startHostWhoseListingsHang(sandbox, journal)) << sandbox.hostLog();
  const auto startedListings = [&] {
    const std::string lines = platform::pathEntryExists(journal) ? testing::readFile(journal) : "";
    return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
  };
  // Holds the quit that comes below.
  const auto held = sandbox.beginHeldTransaction();
  ASSERT_TRUE(held->token()) << held->printed();

  constexpr int kBacklog = 8;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  platform::flutter::ChannelClient backlog;
  ASSERT_TRUE(backlog.connect(sandbox.socketPath(), deadline));
  // In one piece, so that all of it is queued before the begin below.
  platform::Bytes calls;
  for (int id = 1; id <= kBacklog; ++id) {
    const auto frame = platform::flutter::encodeRequestFrame(
        static_cast<std::uint32_t>(id), "talven/core_process",
        platform::flutter::encodeMethodCall({"listNetworkServiceIdentities", EncodableValue()}));
    calls.insert(calls.end(), frame->begin(), frame->end());
  }
  ASSERT_TRUE(backlog.sendBytes(calls.data(), calls.size(), deadline)) << backlog.failure();
  ASSERT_TRUE(testing::waitUntil([&] { return startedListings() >= 1; }, std::chrono::seconds(60)));

  platform::flutter::ChannelClient beginner;
  ASSERT_TRUE(beginner.connect(sandbox.socketPath(), deadline));
  ASSERT_TRUE(beginner.sendRequest(
      1, "talven/core_process",
      platform::flutter::encodeMethodCall({"beginProxyLifecycleTransaction", EncodableValue()}), deadline));
  ASSERT_EQ(::kill(sandbox.hostPid(), SIGTERM), 0);
  const auto refused = sandbox.talvenctl({"call", "launchOwnedCore", R"({"directory": "relative"})"});
  const int startedWhenAnswered = startedListings();
  EXPECT_EQ(errorCode(refused), "invalid_core_process_arguments");
  EXPECT_LT(startedWhenAnswered, kBacklog) << "answered only once the backlog had drained";

  const auto begun = beginner.receiveReply(deadline);
  ASSERT_TRUE(begun) << beginner.failure();
  EXPECT_EQ(startedListings(), kBacklog) << "decided before the work queued before it";
  const auto envelope = platform::flutter::decodeEnvelope(begun->reply);
  ASSERT_TRUE(envelope);
  EXPECT_TRUE(envelope->isError);
  EXPECT_EQ(envelope->errorCode, "application_termination_pending") << "the quit came first";
  EXPECT_TRUE(sandbox.hostIsRunning()) << "the held transaction holds the quit";
  EXPECT_EQ(held->release(), 0);
  EXPECT_EQ(sandbox.waitForHostExit(std::chrono::seconds(30)), 0) << sandbox.hostLog();
}

// A client that gave up waiting behind a backlog, and whose begin is
// decided after it has gone, holds nothing: the quit after it goes ahead.
TEST(CoreProcessChannelTransactions, ABeginOfAClientThatHasGoneHoldsNothing) {
  using platform::flutter::EncodableValue;
  testing::HostSandbox sandbox;
  const std::string journal = sandbox.root() + "/journal.jsonl";
  ASSERT_TRUE(startHostWhoseListingsHang(sandbox, journal)) << sandbox.hostLog();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto message = [](const char* method) { return platform::flutter::encodeMethodCall({method, EncodableValue()}); };
  platform::flutter::ChannelClient backlog;
  ASSERT_TRUE(backlog.connect(sandbox.socketPath(), deadline));
  ASSERT_TRUE(backlog.sendRequest(1, "talven/core_process", message("listNetworkServiceIdentities"), deadline));
  ASSERT_TRUE(testing::waitUntil([&] { return platform::pathEntryExists(journal); }, std::chrono::seconds(60))) << "the listing runs";
  {
    platform::flutter::ChannelClient gone;
    ASSERT_TRUE(gone.connect(sandbox.socketPath(), deadline));
    ASSERT_TRUE(gone.sendRequest(1, "talven/core_process", message("beginProxyLifecycleTransaction"), deadline));
  }
  // The begin's turn comes after the listing; a call queued after both is
  // answered once it has come.
  ASSERT_TRUE(backlog.sendRequest(2, "talven/core_process", message("listNetworkServiceIdentities"), deadline));
  for (int replies = 0; replies < 2; ++replies) ASSERT_TRUE(backlog.receiveReply(deadline)) << backlog.failure();
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(20)), 0) << sandbox.hostLog();
}

// The channel's own pieces, without a host process: the state its calls use
// is made here, so a test can take it away.
class CoreProcessChannelPieces : public ::testing::Test {
 protected:
  using Bytes = platform::Bytes;

  // A reply that records what it was answered.
  static platform::flutter::MethodResult recordingResult(Bytes& reply) {
    return platform::flutter::MethodResult([&reply](Bytes bytes) { reply = std::move(bytes); });
  }
  static Bytes callThroughTheSocket(const std::string& path, const std::string& method,
                                    const platform::flutter::EncodableValue& arguments) {
    std::atomic<bool> done{false};
    std::optional<Bytes> reply;
    std::thread client([&] {
      platform::flutter::ChannelClient channelClient;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      if (channelClient.connect(path, deadline)) {
        reply = channelClient.call(kCoreProcessChannelName,
                                   platform::flutter::encodeMethodCall({method, arguments}), deadline);
      }
      done = true;
    });
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return done.load(); }, std::chrono::seconds(60)));
    client.join();
    return reply.value_or(Bytes{0xff});
  }

  // Served in a private runtime directory, never the real one.
  testing::TemporaryDirectory runtime;
  testing::EnvironmentScope runtimeDirectory{{{"XDG_RUNTIME_DIR", runtime.path()}}};
  core::OwnedCoreProcesses cores;
  std::shared_ptr<lifecycle::TerminationLease> lease =
      std::make_shared<lifecycle::TerminationLease>([] { return true; }, [] { return false; });
  // Declared last, so it is drained before what its work uses goes.
  platform::SerialQueue queue{"test.core-process-operations"};
  CoreProcessService service{cores, *lease, queue};
};

// Start-up's path is where the table is served, and the channel's end takes
// the socket's entry with it; stopping it at termination does the same at once.
TEST_F(CoreProcessChannelPieces, TheTableIsServedAtTheChosenPathUntilTheChannelStops) {
  using platform::flutter::EncodableMap;
  using platform::flutter::EncodableValue;
  const std::string socketPath = runtime.file("chosen.sock");
  {
    const auto channel = startCoreProcessChannel(service, socketPath);
    ASSERT_TRUE(channel->isServing());
    struct stat status {};
    ASSERT_EQ(::lstat(socketPath.c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    // A queued row reaches the lease it was bound to.
    const auto token = lease->beginTransaction(std::nullopt);
    ASSERT_TRUE(token);
    const EncodableValue arguments(EncodableMap{{EncodableValue("token"), EncodableValue(*token)}});
    EXPECT_EQ(callThroughTheSocket(socketPath, "endProxyLifecycleTransaction", arguments),
              platform::flutter::encodeSuccessEnvelope(EncodableValue(true)));
    EXPECT_EQ(callThroughTheSocket(socketPath, "endProxyLifecycleTransaction", arguments),
              platform::flutter::encodeSuccessEnvelope(EncodableValue(false)));
  }
  EXPECT_NE(::access(socketPath.c_str(), F_OK), 0) << "the channel's end unlinks its socket";

  const auto stopped = startCoreProcessChannel(service, socketPath);
  ASSERT_TRUE(stopped->isServing());
  stopped->stopListening();
  EXPECT_NE(::access(socketPath.c_str(), F_OK), 0) << "a stopped channel leaves no socket behind";
}

// Without a path (no temporary directory), or where something else holds the
// name, nothing is served, the other file is left alone, and the log says so.
TEST_F(CoreProcessChannelPieces, AChannelThatCannotServeSaysSo) {
  const std::string occupied = runtime.file("occupied.sock");
  testing::writeFile(occupied, "not a socket");
  for (const std::optional<std::string>& path : {std::optional<std::string>(), std::optional(occupied)}) {
    testing::LogCapture log;
    const auto channel = startCoreProcessChannel(service, path);
    EXPECT_FALSE(channel->isServing()) << path.value_or("no path");
    EXPECT_TRUE(
        log.contains("[AppDelegate] Core process channel socket could not be created; the channel is unreachable"))
        << path.value_or("no path");
  }
  EXPECT_EQ(testing::readFile(occupied), "not a socket");
}

// Once the service has gone (the delegate at its end) every method is
// refused, before any argument check, even the synchronous one.
TEST_F(CoreProcessChannelPieces, EveryCallGetsCoreProcessUnavailableOnceTheServiceHasGone) {
  using platform::flutter::EncodableMap;
  using platform::flutter::EncodableValue;
  auto gone = std::make_shared<CoreProcessService>(service);
  const auto handler = coreProcessMethodHandler(gone);
  gone.reset();
  for (const char* method : {"beginProxyLifecycleTransaction", "endProxyLifecycleTransaction", "launchOwnedCore",
                             "listNetworkServiceIdentities", "noSuchMethod"}) {
    for (const EncodableValue& arguments :
         {EncodableValue(EncodableMap{{EncodableValue("directory"), EncodableValue("/tmp")},
                                      {EncodableValue("token"), EncodableValue("t")}}),
          EncodableValue()}) {
      Bytes reply;
      handler({method, arguments}, recordingResult(reply));
      const auto envelope = platform::flutter::decodeEnvelope(reply);
      ASSERT_TRUE(envelope) << method;
      EXPECT_TRUE(envelope->isError) << method;
      EXPECT_EQ(envelope->errorCode, "core_process_unavailable") << method;
      EXPECT_EQ(envelope->errorMessage, EncodableValue("TALVEN process lifecycle delegate is unavailable"));
    }
  }
}

// A begin is decided on the main thread after the work queued before it; a
// service that goes while it waits answers it unavailable, and one that stays
// grants it a token from the lease it was bound to.
TEST_F(CoreProcessChannelPieces, ABeginIsDecidedByTheServiceThatIsThereWhenItsTurnComes) {
  for (const bool serviceStays : {true, false}) {
    auto bound = std::make_shared<CoreProcessService>(service);
    const auto handler = coreProcessMethodHandler(bound);
    Bytes reply;
    handler({"beginProxyLifecycleTransaction", platform::flutter::EncodableValue()}, recordingResult(reply));
    if (!serviceStays) bound.reset();
    ASSERT_TRUE(platform::runMainLoopUntil([&] { return !reply.empty(); }, std::chrono::seconds(60)));
    const auto envelope = platform::flutter::decodeEnvelope(reply);
    ASSERT_TRUE(envelope);
    if (serviceStays) {
      ASSERT_FALSE(envelope->isError) << envelope->errorCode;
      const auto* token = envelope->result.getIf<std::string>();
      ASSERT_NE(token, nullptr);
      EXPECT_TRUE(lease->endTransaction(*token)) << "the token is the bound lease's";
    } else {
      EXPECT_TRUE(envelope->isError);
      EXPECT_EQ(envelope->errorCode, "core_process_unavailable");
    }
  }
}

}  // namespace
}  // namespace talven::app
