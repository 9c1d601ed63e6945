#include "tools/talvenctl/options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <iterator>

#include "platform/build_settings.h"
#include "tools/talvenctl/exit_status.h"

namespace talven::talvenctl {
namespace {

using channel::CoreProcessMethod;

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

// The friendlier verbs: one row each, naming its method; what it sends is
// the method's argument shape.
struct Verb {
  const char* name;
  const char* summary;  // the method's name follows it in the help
  CoreProcessMethod method;
};
constexpr Verb kVerbs[] = {
    {"launch", "Launch the core in DIR", CoreProcessMethod::launchOwnedCore},
    {"status", "The status of the core of a record", CoreProcessMethod::ownedCoreStatus},
    {"stop", "Stop the core tracked for DIR", CoreProcessMethod::terminateOwnedCore},
    {"stop-record", "Stop the core of a record", CoreProcessMethod::terminateOwnedCoreRecord},
    {"remove-record", "Remove a matching PID record", CoreProcessMethod::removeOwnedCorePidRecord},
    {"begin", "Open a proxy lifecycle transaction", CoreProcessMethod::beginProxyLifecycleTransaction},
    {"end", "Close a proxy lifecycle transaction", CoreProcessMethod::endProxyLifecycleTransaction},
    {"services", "List network services by name", CoreProcessMethod::listNetworkServiceIdentities},
};

// The three ways of giving a record; exactly one is required.
struct RecordOptions {
  std::string file;
  std::string text;
  std::string line;
  CLI::Option* textOption = nullptr;
  CLI::Option* lineOption = nullptr;

  void addTo(CLI::App& command) {
    auto* group = command.add_option_group("record", "The PID record, exactly as launch returned it");
    group->add_option("--record-file", file, "Read the record's bytes from FILE");
    textOption = group->add_option("--record", text, "The record text exactly, final line feed included");
    lineOption = group->add_option("--record-line", line, "The record text without its final line feed");
    group->require_option(1);
  }

  RecordSource source() const {
    if (textOption->count() > 0) return {.text = text};
    if (lineOption->count() > 0) return {.text = line + "\n"};
    return {.file = file};
  }
};

// NaN passes every range, since it compares false with both bounds.
const CLI::Validator kANumber(
    [](std::string& text) {
      double value = 0;
      if (CLI::detail::lexical_cast(text, value) && !std::isnan(value)) return std::string();
      return "not a number: " + text;
    },
    "");

}  // namespace

std::variant<Options, int> parseOptions(int argc, char** argv) {
  CLI::App app{"Sends one call to the TALVEN host's core-process channel and prints the reply as JSON."};
  app.footer(kFooter);
  app.require_subcommand(1);
  app.fallthrough();
  app.set_version_flag("--version", std::string("talvenctl ") + platform::kApplicationVersion);

  Options options;
  options.channel = channel::kCoreProcessChannelName;
  app.add_option("--socket", options.socketPath, "The host's socket (default: in the per-user temporary directory)");
  app.add_option("--channel", options.channel, "The channel to send on")->capture_default_str();
  double timeoutSeconds = 60;
  app.add_option("--timeout", timeoutSeconds,
                 "Seconds the call may take, whatever the host sends meanwhile: a positive finite number; "
                 "one beyond what the clock can count (about 9.2e9 s) waits as long as it can")
      ->capture_default_str()
      ->check(CLI::PositiveNumber)
      ->check(kANumber);

  auto* callCommand = app.add_subcommand("call", "Send METHOD with ARGUMENTS (JSON; null when absent)");
  callCommand->add_option("METHOD", options.method, "The method name")->required();
  std::string argumentsText;
  auto* argumentsOption = callCommand->add_option("ARGUMENTS", argumentsText, "The arguments as JSON");

  CLI::App* commands[std::size(kVerbs)];
  RecordOptions records[std::size(kVerbs)];
  for (std::size_t index = 0; index < std::size(kVerbs); ++index) {
    const auto& verb = kVerbs[index];
    const auto& method = channel::coreProcessMethod(verb.method);
    auto* command = app.add_subcommand(verb.name, std::string(verb.summary) + " (" + method.name + ")");
    commands[index] = command;
    switch (method.arguments) {
      case channel::ArgumentShape::none:
        break;
      case channel::ArgumentShape::token:
        command->add_option("TOKEN", options.token, "The transaction's token")->required();
        break;
      case channel::ArgumentShape::directory:
      case channel::ArgumentShape::directoryAndRecord:
        command->add_option("DIR", options.directory, "The runtime directory, an absolute path")->required();
        if (method.arguments == channel::ArgumentShape::directoryAndRecord) records[index].addTo(*command);
        break;
    }
    if (verb.method == CoreProcessMethod::beginProxyLifecycleTransaction) {
      command->add_flag("--hold", options.holdTransaction,
                        "Keep the connection, and so the transaction, until standard input ends");
    }
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& error) {
    return app.exit(error) == 0 ? kExitSuccess : kExitUsage;
  }

  // Checked above: a number, positive and finite, so the conversion gives one.
  options.timeout = platform::durationFromSeconds(timeoutSeconds).value_or(options.timeout);

  if (callCommand->parsed()) {
    if (argumentsOption->count() > 0) options.argumentsText = argumentsText;
    return options;
  }
  const auto parsed = std::find_if(std::begin(commands), std::end(commands), [](auto* command) { return command->parsed(); });
  if (parsed == std::end(commands)) return kExitUsage;
  const auto index = static_cast<std::size_t>(parsed - std::begin(commands));
  options.verb = &channel::coreProcessMethod(kVerbs[index].method);
  if (options.verb->arguments == channel::ArgumentShape::directoryAndRecord) options.record = records[index].source();
  return options;
}

}  // namespace talven::talvenctl
