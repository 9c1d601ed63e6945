#include "app/command_line.h"

#include "platform/build_settings.h"

namespace talven::app {

std::optional<std::string> commandLineInformation(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) {
    if (argument == "--") return std::nullopt;
    if (argument == "--version") return std::string("talven-host ") + platform::kApplicationVersion + "\n";
    if (argument == "--help" || argument == "-h") {
      return std::string(
          "Usage: talven-host [--version | --help]\n"
          "\n"
          "Starts TALVEN, or brings the running TALVEN of this user to the front.\n"
          "It runs the proxy core for the user and puts the system proxy back when\n"
          "it quits. talvenctl(1) talks to a running host.\n"
          "\n"
          "  --version  print the version and exit\n"
          "  --help     print this text and exit\n");
    }
  }
  return std::nullopt;
}

}  // namespace talven::app
