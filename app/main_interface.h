// What loading the main interface file creates: the delegate and the one
// main window, which the application object then serves.
#pragma once

#include "platform/application.h"

namespace talven::app {

// Creates the delegate and the main window, installs them in `application`
// and runs the window's set-up. They live until the process ends.
void loadMainInterface(platform::Application& application);

}  // namespace talven::app
