/*
 * Turns configuration text into a StandInConfiguration, one line at a time. Each line is trimmed,
 * split at its first colon and, if quoted, unescaped; the key then selects a setter from a table,
 * which parses the value and stores it in its field. The first bad line ends the parse with an
 * error, so a caller gets a whole configuration or none. Keys that are absent keep the defaults of
 * the struct.
 */
#include "tools/stand_in_core/stand_in_configuration.h"

#include <charconv>
#include <functional>
#include <limits>

namespace talven::stand_in_core {
namespace {

// Carriage return counts as blank, so files with "\r\n" line ends parse the same. The line feed is
// not listed because lines are split at it beforehand.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  const auto last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

int hexDigit(char character) {
  if (character >= '0' && character <= '9') return character - '0';
  if (character >= 'a' && character <= 'f') return character - 'a' + 10;
  if (character >= 'A' && character <= 'F') return character - 'A' + 10;
  return -1;
}

std::optional<double> parseSeconds(const std::string& value) {
  double seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The whole value must be used up, so "1.5s" is refused. Writing the test as !(seconds >= 0)
  // also refuses NaN, which seconds < 0 would let through; "inf" is accepted, so users of the
  // value have to cap it.
  if (error != std::errc() || end != value.data() + value.size() || !(seconds >= 0)) return std::nullopt;
  return seconds;
}

std::optional<std::size_t> parseCount(const std::string& value) {
  std::size_t count = 0;
  // For an unsigned type from_chars takes no sign, so "-1" fails instead of wrapping to a huge
  // count; a number too large for size_t is an error too.
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), count);
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return count;
}

std::optional<int> parseStatus(const std::string& value) {
  const auto count = parseCount(value);
  // A process's exit status keeps only eight bits, so 256 would reach the parent as 0.
  if (!count || *count > 255) return std::nullopt;
  return static_cast<int>(*count);
}

std::optional<int> parseProcessId(const std::string& value) {
  const auto count = parseCount(value);
  // The upper bound is the largest 32-bit int, so the cast below keeps the value.
  if (!count || *count < 1 || *count > 0x7fffffff) return std::nullopt;
  return static_cast<int>(*count);
}

using Setter = std::function<bool(StandInConfiguration&, const std::string&)>;

// Builds a setter for one field from a pointer to the member and a parser that returns an
// optional. The field is written only after a successful parse; where the field is itself an
// optional, the assignment also marks it as set.
template <typename Value, typename Parse>
Setter assign(Value StandInConfiguration::*field, Parse parse) {
  return [field, parse](StandInConfiguration& configuration, const std::string& value) {
    const auto parsed = parse(value);
    if (!parsed) return false;
    configuration.*field = *parsed;
    return true;
  };
}

// Like assign, but reaches through two member pointers, first the stream and then its field, so
// standard output and standard error share the same code.
template <typename Value, typename Parse>
Setter assignStream(StandInConfiguration::Stream StandInConfiguration::*stream,
                    Value StandInConfiguration::Stream::*field, Parse parse) {
  return [stream, field, parse](StandInConfiguration& configuration, const std::string& value) {
    const auto parsed = parse(value);
    if (!parsed) return false;
    (configuration.*stream).*field = *parsed;
    return true;
  };
}

// Gives plain text the optional result that assign expects. It accepts every string, so an empty
// value counts as set.
const auto kText = [](const std::string& value) { return std::optional<std::string>(value); };

const std::map<std::string, Setter>& setters() {
  using Configuration = StandInConfiguration;
  using Stream = StandInConfiguration::Stream;
  // Built once, on the first call, and shared by later parses. A new key needs a row here and a
  // field in the struct.
  static const std::map<std::string, Setter> table = {
      {"sleep_before", assign(&Configuration::sleepBefore, parseSeconds)},
      {"pid_file", assign(&Configuration::pidFile, kText)},
      {"report_file", assign(&Configuration::reportFile, kText)},
      {"stdout", assignStream(&Configuration::standardOutput, &Stream::text, kText)},
      {"stdout_split_at", assignStream(&Configuration::standardOutput, &Stream::splitAt, parseCount)},
      {"stdout_flood", assignStream(&Configuration::standardOutput, &Stream::flood, parseCount)},
      {"stderr", assignStream(&Configuration::standardError, &Stream::text, kText)},
      {"stderr_split_at", assignStream(&Configuration::standardError, &Stream::splitAt, parseCount)},
      {"stderr_flood", assignStream(&Configuration::standardError, &Stream::flood, parseCount)},
      {"split_delay", assign(&Configuration::splitDelay, parseSeconds)},
      {"exec", assign(&Configuration::exec, kText)},
      {"exec_arguments", assign(&Configuration::execArguments, kText)},
      {"exit_after", assign(&Configuration::exitAfter, parseSeconds)},
      {"exit_status", assign(&Configuration::exitStatus, parseStatus)},
      {"sigterm_exit_status", assign(&Configuration::sigtermExitStatus, parseStatus)},
      {"sigterm_exit_delay", assign(&Configuration::sigtermExitDelay, parseSeconds)},
      {"end_with_process", assign(&Configuration::endWithProcess, parseProcessId)},
      {"on_sigpipe",
       [](Configuration& configuration, const std::string& value) {
         if (value != "ignore" && value != "die") return false;
         configuration.diesOnSigpipe = value == "die";
         return true;
       }},
      {"on_sigterm",
       [](Configuration& configuration, const std::string& value) {
         if (value == "exit") {
           configuration.onSigterm = Configuration::SigtermAction::exit;
         } else if (value == "ignore") {
           configuration.onSigterm = Configuration::SigtermAction::ignore;
         } else if (value == "die") {
           configuration.onSigterm = Configuration::SigtermAction::die;
         } else {
           return false;
         }
         return true;
       }},
  };
  return table;
}

}  // namespace

// Expects the text without its surrounding quotes. A quote inside needs no backslash to be
// accepted.
std::optional<std::string> unescapeQuotedValue(const std::string& quoted) {
  std::string value;
  for (std::size_t index = 0; index < quoted.size(); ++index) {
    const char character = quoted[index];
    if (character != '\\') {
      value += character;
      continue;
    }
    // Steps onto the character after the backslash. A value written as "abc\" loses its outer
    // quotes and ends in a lone backslash, which is refused here.
    if (++index == quoted.size()) return std::nullopt;
    switch (quoted[index]) {
      case 'n': value += '\n'; break;
      case 'r': value += '\r'; break;
      case 't': value += '\t'; break;
      case '0': value += '\0'; break;
      case '\\': value += '\\'; break;
      case '"': value += '"'; break;
      case 'x': {
        // Both digits must exist before they are read. For \x41 the index stands on the x, the
        // digits give 4 * 16 + 1 = 65, and the index then moves to the last digit for the loop to
        // step past.
        if (index + 2 >= quoted.size()) return std::nullopt;
        const int high = hexDigit(quoted[index + 1]);
        const int low = hexDigit(quoted[index + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        value += static_cast<char>(high * 16 + low);
        index += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return value;
}

std::optional<StandInConfiguration> parseStandInConfiguration(const std::string& text, std::string& error) {
  StandInConfiguration configuration;
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Moves on before the line is examined, so the continue below cannot repeat it. A last line
    // without a line feed sets start to the end of the text.
    start = end == std::string::npos ? text.size() : end + 1;
    ++lineNumber;
    const std::string content = trimmed(line);
    // A # opens a comment only at the start of a line; after a value it belongs to the value.
    if (content.empty() || content.front() == '#') continue;

    // Only the first colon separates, so "pid_file: /tmp/a:b" keeps "/tmp/a:b" whole.
    const auto colon = content.find(':');
    if (colon == std::string::npos) {
      error = "line " + std::to_string(lineNumber) + " is not \"key: value\"";
      return std::nullopt;
    }
    const std::string key = trimmed(content.substr(0, colon));
    std::string value = trimmed(content.substr(colon + 1));
    // The length check stops a single quote character from serving as both ends. Trimming came
    // first, so blanks inside the quotes survive; without quotes, backslashes stay as they are.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      const auto unescaped = unescapeQuotedValue(value.substr(1, value.size() - 2));
      if (!unescaped) {
        error = "line " + std::to_string(lineNumber) + " has a malformed escape";
        return std::nullopt;
      }
      value = *unescaped;
    }
    const auto setter = setters().find(key);
    if (setter == setters().end()) {
      error = "line " + std::to_string(lineNumber) + " names an unknown key \"" + key + "\"";
      return std::nullopt;
    }
    // A key given twice is set twice, and the later line wins. Quotes are gone by now, so "3" in
    // quotes is as good a number as 3.
    if (!setter->second(configuration, value)) {
      error = "line " + std::to_string(lineNumber) + " has an invalid value for \"" + key + "\"";
      return std::nullopt;
    }
  }
  return configuration;
}

}  // namespace talven::stand_in_core
