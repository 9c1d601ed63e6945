// The process entry: everything else happens inside the application's main loop.
#include <cstdio>
#include <cstdlib>

#include "app/command_line.h"
#include "app/main_interface.h"
#include "lifecycle/proxy_recovery.h"
#include "platform/application.h"

int main(int argc, char** argv) {
  using talven::app::CommandLineRequest;
  // Before the application object exists: a request that is not a start
  // starts nothing of it.
  const auto request = talven::app::parseCommandLine({argv + (argc > 0 ? 1 : 0), argv + argc});
  switch (request.action) {
    case CommandLineRequest::Action::print:
      std::fputs(request.text.c_str(), stdout);
      return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
    case CommandLineRequest::Action::usageError:
      std::fputs(request.text.c_str(), stderr);
      return talven::app::kUsageExitStatus;
    case CommandLineRequest::Action::recover:
      return talven::platform::commandMain(talven::lifecycle::runProxyRecoveryCommand);
    case CommandLineRequest::Action::start:
      break;
  }
  std::exit(talven::platform::applicationMain(argc, argv, talven::app::loadMainInterface));
}
