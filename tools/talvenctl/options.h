// talvenctl's command line: the verbs, their operands and the options.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "channel/core_process_methods.h"
#include "platform/duration.h"

namespace talven::talvenctl {

// Where the PID record text of a command comes from: its text as given, or
// the bytes of a file ("-" for standard input).
struct RecordSource {
  std::optional<std::string> text{};
  std::string file{};
};

struct Options {
  std::string socketPath;  // empty: the host's socket in the per-user temporary directory
  std::string channel;
  // How long the call may take: --timeout's seconds, as the clock counts them.
  platform::Duration timeout = std::chrono::seconds(60);

  // "call METHOD [ARGUMENTS]" when `verb` is null.
  std::string method;
  std::optional<std::string> argumentsText;

  // One of the friendlier verbs, and what it sends.
  const channel::CoreProcessMethodRow* verb = nullptr;
  std::string directory;
  std::string token;
  RecordSource record;
  bool holdTransaction = false;
};

// The options, or the exit status when the command line ends the run
// (help, version or a usage error, already printed).
std::variant<Options, int> parseOptions(int argc, char** argv);

}  // namespace talven::talvenctl
