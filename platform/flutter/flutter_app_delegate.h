// The embedding's application-delegate base, from which the host's delegate
// derives.
#pragma once

#include "platform/application.h"

namespace talven::platform::flutter {

// The embedding's share of the framework's callbacks. The headless embedding
// keeps nothing that a quit must release, so its termination notice does
// nothing; a derived delegate still passes the notice on, so an embedding
// that does hold something gets it.
class FlutterAppDelegate : public ApplicationDelegate {
 public:
  void applicationWillTerminate() override {}
};

}  // namespace talven::platform::flutter
