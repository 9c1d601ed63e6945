// What the host's command line asks for, before anything starts.
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace talven::app {
namespace {

using Action = CommandLineRequest::Action;

// Feeds a table of argument lists to parseCommandLine and compares the action and the opening of
// the text it returns. No process is started; the parser is called directly. The rows fix the
// precedence: a usage error beats help and version, and those beat a recovery.
TEST(CommandLineTest, EachCommandLineAsksForOneThing) {
  const struct {
    std::vector<std::string> arguments;
    Action action;
    // Compared as a prefix, so a row can give just the first words of a long help text. An empty
    // string matches any text, which means the start and recover rows check the action alone.
    const char* textStart;
  } rows[] = {
      {{}, Action::start, ""},
      {{"--"}, Action::start, ""},
      {{"--recover"}, Action::recover, ""},
      {{"--recover", "--recover"}, Action::recover, ""},
      {{"--version"}, Action::print, "talven-host " TALVEN_TEST_VERSION "\n"},
      {{"--help"}, Action::print, "Usage: talven-host"},
      {{"-h"}, Action::print, "Usage: talven-host"},
      // The first of the two answers, and either wins over a recovery.
      {{"--help", "--version"}, Action::print, "Usage: talven-host"},
      {{"--recover", "--version"}, Action::print, "talven-host "},
      {{"--version", "--recover"}, Action::print, "talven-host "},
      // Anything unknown anywhere is a usage error, whatever else is asked.
      {{"--bogus"}, Action::usageError, "talven-host: unknown option '--bogus'\nUsage: talven-host"},
      {{"--version", "--bogus"}, Action::usageError, "talven-host: unknown option '--bogus'"},
      {{"--recover", "-x"}, Action::usageError, "talven-host: unknown option '-x'"},
      {{"--recover=1"}, Action::usageError, "talven-host: unknown option '--recover=1'"},
      {{"--Version"}, Action::usageError, "talven-host: unknown option '--Version'"},
      {{"operand"}, Action::usageError, "talven-host: unexpected argument 'operand'"},
      {{"-"}, Action::usageError, "talven-host: unexpected argument '-'"},
      {{""}, Action::usageError, "talven-host: unexpected argument ''"},
      {{"--", "--version"}, Action::usageError, "talven-host: unexpected argument '--version'"},
  };
  for (const auto& row : rows) {
    std::string shown;
    // Brackets keep apart lists that would otherwise look alike in a failure: no arguments shows
    // as nothing, one empty argument as "[]".
    for (const auto& argument : row.arguments) shown += "[" + argument + "]";
    SCOPED_TRACE(shown);
    const auto request = parseCommandLine(row.arguments);
    EXPECT_EQ(request.action, row.action);
    // With a start position of 0, rfind can match only at the very beginning.
    EXPECT_EQ(request.text.rfind(row.textStart, 0), 0u) << request.text;
    if (row.action == Action::usageError) EXPECT_NE(request.text.find("--recover"), std::string::npos);
  }
}

}  // namespace
}  // namespace talven::app
