// The process entry: everything else happens inside the application's main loop.
#include <cstdio>
#include <cstdlib>

#include "app/command_line.h"
#include "app/main_interface.h"
#include "platform/application.h"

int main(int argc, char** argv) {
  // Before the application object exists: asking for the version starts nothing.
  if (const auto information = talven::app::commandLineInformation({argv + (argc > 0 ? 1 : 0), argv + argc})) {
    std::fputs(information->c_str(), stdout);
    return std::fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
  }
  std::exit(talven::platform::applicationMain(argc, argv, talven::app::loadMainInterface));
}
