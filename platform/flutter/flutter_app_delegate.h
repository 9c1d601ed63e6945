// The embedding's application-delegate base, from which the host's delegate
// derives.
#pragma once

#include "platform/application.h"
#include "platform/flutter/view_controller.h"

namespace talven::platform::flutter {

// The embedding's share of the framework's callbacks. At termination its
// engines stop listening, so the channel's socket entry goes with the process;
// a derived delegate passes the notice on after its own work.
class FlutterAppDelegate : public ApplicationDelegate {
 public:
  void applicationWillTerminate() override { stopEnginesOfApplication(Application::shared()); }
};

}  // namespace talven::platform::flutter
