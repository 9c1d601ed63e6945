// talvenctl: sends one call to the host's core-process channel over its
// socket and prints the reply as JSON.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <optional>
#include <sstream>
#include <string>

#include "platform/build_settings.h"
#include "platform/directories.h"
#include "platform/file_system.h"
#include "platform/flutter/channel_client.h"
#include "platform/flutter/socket_transport.h"
#include "platform/flutter/standard_codec.h"
#include "tools/talvenctl/json_values.h"

namespace {

using talven::platform::flutter::EncodableMap;
using talven::platform::flutter::EncodableValue;
using talven::platform::flutter::MethodCall;
using Json = nlohmann::ordered_json;

constexpr int kExitSuccess = 0;
constexpr int kExitErrorReply = 1;
constexpr int kExitUnreachable = 2;
constexpr int kExitNotImplemented = 3;
constexpr int kExitMalformedReply = 4;
constexpr int kExitUsage = 64;

constexpr const char kCoreProcessChannel[] = "talven/core_process";

constexpr const char kFooter[] = R"(Exit status:
  0   success; the reply's value is printed as one line of JSON
  1   error reply; {"code": ..., "message": ..., "details": ...} is printed
  2   the host cannot be reached (no socket, refused, closed or timed out)
  3   empty reply: nothing handles the method ("not implemented")
  4   the reply could not be understood
  64  usage error

A transaction's token belongs to the connection that began it: when that
connection closes, the host ends its open tokens. So "begin" alone prints a
token that has already ended when talvenctl exits; "begin --hold" prints the
token the same way and keeps the connection, and with it the transaction,
until its standard input ends (or "end TOKEN" from another talvenctl ends it
earlier).

A PID record text ends with a line feed. --record-file passes a file's bytes
exactly ("-" reads standard input); --record passes its text exactly, so the
line feed must be part of it; --record-line appends the line feed itself.)";

std::string printable(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Where the PID record text of a command comes from; exactly one is given.
struct RecordSource {
  std::string file;
  std::string text;
  std::string line;
  CLI::Option* fileOption = nullptr;
  CLI::Option* textOption = nullptr;
  CLI::Option* lineOption = nullptr;

  void addTo(CLI::App& command) {
    auto* group = command.add_option_group("record", "The PID record, exactly as launch returned it");
    fileOption = group->add_option("--record-file", file, "Read the record's bytes from FILE");
    textOption = group->add_option("--record", text, "The record text exactly, final line feed included");
    lineOption = group->add_option("--record-line", line, "The record text without its final line feed");
    group->require_option(1);
  }

  std::optional<std::string> read() const {
    if (textOption->count() > 0) return text;
    if (lineOption->count() > 0) return line + "\n";
    std::ifstream fileStream;
    std::istream* stream = &std::cin;
    if (file != "-") {
      fileStream.open(file, std::ios::binary);
      if (!fileStream) return std::nullopt;
      stream = &fileStream;
    }
    std::string contents{std::istreambuf_iterator<char>(*stream), std::istreambuf_iterator<char>()};
    if (stream->bad()) return std::nullopt;
    return contents;
  }
};

EncodableValue mapOf(std::initializer_list<std::pair<const char*, EncodableValue>> entries) {
  EncodableMap map;
  for (const auto& [key, value] : entries) map[EncodableValue(key)] = value;
  return EncodableValue(std::move(map));
}

int printReply(const talven::platform::Bytes& reply) {
  if (reply.empty()) return kExitNotImplemented;
  const auto envelope = talven::platform::flutter::decodeEnvelope(reply);
  if (!envelope) {
    std::cerr << "talvenctl: the host's reply could not be decoded\n";
    return kExitMalformedReply;
  }
  if (!envelope->isError) {
    std::cout << printable(talven::talvenctl::jsonFromEncodable(envelope->result)) << '\n';
    return kExitSuccess;
  }
  Json error = Json::object();
  error["code"] = envelope->errorCode;
  error["message"] = talven::talvenctl::jsonFromEncodable(envelope->errorMessage);
  error["details"] = talven::talvenctl::jsonFromEncodable(envelope->errorDetails);
  std::cout << printable(error) << '\n';
  return kExitErrorReply;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Sends one call to the TALVEN host's core-process channel and prints the reply as JSON."};
  app.footer(kFooter);
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", std::string("talvenctl ") + talven::platform::kApplicationVersion);

  std::string socketPath;
  std::string channel = kCoreProcessChannel;
  double timeoutSeconds = 60;
  app.add_option("--socket", socketPath, "The host's socket (default: in the per-user temporary directory)");
  app.add_option("--channel", channel, "The channel to send on")->capture_default_str();
  app.add_option("--timeout", timeoutSeconds, "Seconds the call may take, whatever the host sends meanwhile")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);

  MethodCall call;
  std::string method;
  std::string argumentsText;
  std::string directory;
  std::string token;
  RecordSource statusRecord;
  RecordSource stopRecordRecord;
  RecordSource removeRecordRecord;

  auto* callCommand = app.add_subcommand("call", "Send METHOD with ARGUMENTS (JSON; null when absent)");
  callCommand->add_option("METHOD", method, "The method name")->required();
  auto* argumentsOption = callCommand->add_option("ARGUMENTS", argumentsText, "The arguments as JSON");

  auto* launch = app.add_subcommand("launch", "Launch the core in DIR (launchOwnedCore)");
  auto* status = app.add_subcommand("status", "The status of the core of a record (ownedCoreStatus)");
  auto* stop = app.add_subcommand("stop", "Stop the core tracked for DIR (terminateOwnedCore)");
  auto* stopRecord = app.add_subcommand("stop-record", "Stop the core of a record (terminateOwnedCoreRecord)");
  auto* removeRecord =
      app.add_subcommand("remove-record", "Remove a matching PID record (removeOwnedCorePidRecord)");
  for (auto* command : {launch, status, stop, stopRecord, removeRecord}) {
    command->add_option("DIR", directory, "The runtime directory, an absolute path")->required();
  }
  statusRecord.addTo(*status);
  stopRecordRecord.addTo(*stopRecord);
  removeRecordRecord.addTo(*removeRecord);
  auto* begin = app.add_subcommand("begin", "Open a proxy lifecycle transaction (beginProxyLifecycleTransaction)");
  bool holdTransaction = false;
  begin->add_flag("--hold", holdTransaction,
                  "Keep the connection, and so the transaction, until standard input ends");
  auto* end = app.add_subcommand("end", "Close a proxy lifecycle transaction (endProxyLifecycleTransaction)");
  end->add_option("TOKEN", token, "The transaction's token")->required();
  auto* services =
      app.add_subcommand("services", "List network services by name (listNetworkServiceIdentities)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? kExitSuccess : kExitUsage;
  }

  if (callCommand->parsed()) {
    call.method = method;
    if (argumentsOption->count() > 0) {
      // The host would refuse it anyway, and converting it would recurse.
      if (talven::talvenctl::nestsDeeperThan(argumentsText, talven::platform::flutter::kMaximumDecodingDepth)) {
        std::cerr << "talvenctl: ARGUMENTS nest deeper than " << talven::platform::flutter::kMaximumDecodingDepth
                  << " levels\n";
        return kExitUsage;
      }
      try {
        call.arguments = talven::talvenctl::encodableFromJson(Json::parse(argumentsText));
      } catch (const Json::exception& error) {
        std::cerr << "talvenctl: ARGUMENTS is not JSON: " << error.what() << '\n';
        return kExitUsage;
      }
    }
  } else {
    // The friendlier verbs: one row each, naming its method and what it sends.
    enum class Sends { nothing, directory, directoryAndRecord, token };
    const struct {
      CLI::App* command;
      const char* method;
      Sends sends;
      const RecordSource* record;
    } verbs[] = {
        {launch, "launchOwnedCore", Sends::directory, nullptr},
        {status, "ownedCoreStatus", Sends::directoryAndRecord, &statusRecord},
        {stop, "terminateOwnedCore", Sends::directory, nullptr},
        {stopRecord, "terminateOwnedCoreRecord", Sends::directoryAndRecord, &stopRecordRecord},
        {removeRecord, "removeOwnedCorePidRecord", Sends::directoryAndRecord, &removeRecordRecord},
        {begin, "beginProxyLifecycleTransaction", Sends::nothing, nullptr},
        {end, "endProxyLifecycleTransaction", Sends::token, nullptr},
        {services, "listNetworkServiceIdentities", Sends::nothing, nullptr},
    };
    const auto verb = std::find_if(std::begin(verbs), std::end(verbs), [](const auto& row) { return row.command->parsed(); });
    if (verb == std::end(verbs)) return kExitUsage;
    call.method = verb->method;
    switch (verb->sends) {
      case Sends::nothing:
        break;
      case Sends::directory:
        call.arguments = mapOf({{"directory", EncodableValue(directory)}});
        break;
      case Sends::directoryAndRecord: {
        const auto contents = verb->record->read();
        if (!contents) {
          std::cerr << "talvenctl: cannot read the record file " << verb->record->file << '\n';
          return kExitUsage;
        }
        call.arguments =
            mapOf({{"directory", EncodableValue(directory)}, {"expectedContents", EncodableValue(*contents)}});
        break;
      }
      case Sends::token:
        call.arguments = mapOf({{"token", EncodableValue(token)}});
        break;
    }
  }

  if (socketPath.empty()) {
    const auto temporaryDirectory = talven::platform::userTemporaryDirectory();
    if (!temporaryDirectory) {
      std::cerr << "talvenctl: there is no per-user temporary directory, so the host cannot be reached\n";
      return kExitUnreachable;
    }
    socketPath =
        talven::platform::appendPathComponent(*temporaryDirectory, talven::platform::flutter::kCoreProcessSocketName);
  }

  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeoutSeconds));
  const auto message = talven::platform::flutter::encodeMethodCall(call);
  if (!talven::platform::flutter::encodeRequestFrame(0, channel, message)) {
    std::cerr << "talvenctl: the call is too large to send\n";
    return kExitUsage;
  }
  talven::platform::flutter::ChannelClient client;
  if (!client.connect(socketPath, deadline)) {
    std::cerr << "talvenctl: " << client.failure() << '\n';
    return kExitUnreachable;
  }
  const auto reply = client.call(channel, message, deadline);
  if (!reply) {
    std::cerr << "talvenctl: " << client.failure() << '\n';
    return kExitUnreachable;
  }
  const int outcome = printReply(*reply);
  if (outcome == kExitSuccess && holdTransaction) {
    // The token is ours as long as the connection is: the caller reads it
    // from here and ends the transaction by ending our input.
    std::cout.flush();
    std::cin.ignore(std::numeric_limits<std::streamsize>::max());
  }
  return outcome;
}
