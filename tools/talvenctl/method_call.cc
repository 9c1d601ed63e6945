#include "tools/talvenctl/method_call.h"

#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>

#include "platform/flutter/standard_codec.h"
#include "tools/talvenctl/exit_status.h"
#include "tools/talvenctl/json_values.h"

namespace talven::talvenctl {
namespace {

using Json = nlohmann::ordered_json;
using platform::flutter::MethodCall;

std::optional<std::string> readRecord(const RecordSource& source) {
  if (source.text) return *source.text;
  std::ifstream fileStream;
  std::istream* stream = &std::cin;
  if (source.file != "-") {
    fileStream.open(source.file, std::ios::binary);
    if (!fileStream) return std::nullopt;
    stream = &fileStream;
  }
  std::string contents{std::istreambuf_iterator<char>(*stream), std::istreambuf_iterator<char>()};
  if (stream->bad()) return std::nullopt;
  return contents;
}

std::variant<MethodCall, int> callWithJsonArguments(const Options& options) {
  MethodCall call;
  call.method = options.method;
  if (!options.argumentsText) return call;
  // The host would refuse it anyway, and converting it would recurse.
  if (nestsDeeperThan(*options.argumentsText, platform::flutter::kMaximumDecodingDepth)) {
    std::cerr << "talvenctl: ARGUMENTS nest deeper than " << platform::flutter::kMaximumDecodingDepth << " levels\n";
    return kExitUsage;
  }
  try {
    call.arguments = encodableFromJson(Json::parse(*options.argumentsText));
  } catch (const Json::exception& error) {
    std::cerr << "talvenctl: ARGUMENTS is not JSON: " << error.what() << '\n';
    return kExitUsage;
  }
  return call;
}

}  // namespace

std::variant<MethodCall, int> buildMethodCall(const Options& options) {
  if (options.verb == nullptr) return callWithJsonArguments(options);
  channel::CoreProcessArguments arguments{.token = options.token, .directory = options.directory};
  if (options.verb->arguments == channel::ArgumentShape::directoryAndRecord) {
    const auto contents = readRecord(options.record);
    if (!contents) {
      std::cerr << "talvenctl: cannot read the record file " << options.record.file << '\n';
      return kExitUsage;
    }
    arguments.expectedContents = *contents;
  }
  return MethodCall{options.verb->name, channel::encodeArguments(options.verb->arguments, arguments)};
}

}  // namespace talven::talvenctl
