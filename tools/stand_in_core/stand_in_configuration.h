// The stand-in core's configuration: a flat "key: value" subset of YAML,
// parsed here so the program needs no YAML library.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace talven::stand_in_core {

// Every key the stand-in understands; README.md beside this file says what
// each one does.
struct StandInConfiguration {
  std::optional<double> sleepBefore;
  std::optional<std::string> pidFile;
  std::optional<std::string> reportFile;

  struct Stream {
    std::string text;
    std::optional<std::size_t> splitAt;
    std::size_t flood = 0;
  };
  Stream standardOutput;
  Stream standardError;
  double splitDelay = 0.05;

  std::optional<std::string> exec;
  std::string execArguments;

  std::optional<double> exitAfter;
  int exitStatus = 0;
  enum class SigtermAction { exit, ignore, die };
  SigtermAction onSigterm = SigtermAction::exit;
  // True: a write to a broken pipe ends the program by SIGPIPE, as it does
  // for many real programs; false (the default): the write fails quietly.
  bool diesOnSigpipe = false;
  int sigtermExitStatus = 0;
  // How long an `exit` after SIGTERM takes, as a core closing its listeners.
  double sigtermExitDelay = 0;
  // The process whose end also ends the wait for a signal: a test program,
  // so that its cores do not outlive it when it is killed.
  std::optional<int> endWithProcess;
};

// Parses `text`; on a malformed line, an unknown key or a bad value returns
// none and sets `error` to a sentence naming the line.
std::optional<StandInConfiguration> parseStandInConfiguration(const std::string& text, std::string& error);

// The value of a double-quoted scalar with its escapes applied (\n \r \t \0
// \\ \" \xHH); none when an escape is malformed.
std::optional<std::string> unescapeQuotedValue(const std::string& quoted);

}  // namespace talven::stand_in_core
