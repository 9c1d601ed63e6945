// Alerts. The headless build writes the two texts, each on a line of its own,
// to standard error and the log; sheets and modal runs return at once.
#pragma once

#include <string>
#include <vector>

#include "platform/window.h"

namespace talven::platform {

inline constexpr int kAlertStyleWarning = 0;

struct Alert {
  int alertStyle = kAlertStyleWarning;
  std::string messageText;
  std::string informativeText;
  std::vector<std::string> buttonTitles;

  void beginSheetModalForWindow(Window& window) const;
  // Returns when the (first) button was pressed; headless: at once.
  void runModal() const;
};

}  // namespace talven::platform
