#include "app/command_line.h"

#include "platform/build_settings.h"

namespace talven::app {

namespace {

constexpr const char kUsage[] =
    "Usage: talven-host [--recover | --version | --help]\n"
    "\n"
    "Starts TALVEN, or brings the running TALVEN of this user to the front.\n"
    "It runs the proxy core for the user and puts the system proxy back when\n"
    "it quits. talvenctl(1) talks to a running host.\n"
    "\n"
    "  --recover  put back the system proxy that a TALVEN which ended without\n"
    "             quitting left pointing at it, showing nothing, and exit\n"
    "             (run at every login); beside a running TALVEN it does nothing\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n";

CommandLineRequest usageError(const std::string& problem) {
  return {CommandLineRequest::Action::usageError, "talven-host: " + problem + "\n" + kUsage};
}

}  // namespace

CommandLineRequest parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLineRequest request;
  bool optionsEnded = false;
  for (const auto& argument : arguments) {
    if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-") {
      return usageError("unexpected argument '" + argument + "'");
    }
    if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "--recover") {
      if (request.action == CommandLineRequest::Action::start) request.action = CommandLineRequest::Action::recover;
    } else if (argument == "--version" || argument == "--help" || argument == "-h") {
      if (request.action != CommandLineRequest::Action::print) {
        request.action = CommandLineRequest::Action::print;
        request.text = argument == "--version" ? std::string("talven-host ") + platform::kApplicationVersion + "\n"
                                               : std::string(kUsage);
      }
    } else {
      return usageError("unknown option '" + argument + "'");
    }
  }
  return request;
}

}  // namespace talven::app
