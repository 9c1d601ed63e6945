// The host's own command line. It is read before anything else starts: no
// instance lease, no socket, no display.
#pragma once

#include <string>
#include <vector>

namespace talven::app {

inline constexpr int kUsageExitStatus = 2;

// What the command line asks for.
struct CommandLineRequest {
  enum class Action {
    start,       // no option: TALVEN itself
    recover,     // --recover: put back a proxy left behind, show nothing, exit
    print,       // --version or --help (-h): print `text` on standard output, exit 0
    usageError,  // anything else: print `text` on standard error, exit kUsageExitStatus
  };
  Action action = Action::start;
  std::string text;
};

// The host takes no operands and no option but its own: anything else is a
// usage error, so that a mistyped option never starts the application.
// --version and --help answer first, whichever comes first; "--" ends the
// options.
CommandLineRequest parseCommandLine(const std::vector<std::string>& arguments);

}  // namespace talven::app
