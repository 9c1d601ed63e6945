// The process entry: everything else happens inside the application's main loop.
#include <cstdlib>

#include "app/main_interface.h"
#include "platform/application.h"

int main(int argc, char** argv) {
  std::exit(talven::platform::applicationMain(argc, argv, talven::app::loadMainInterface));
}
