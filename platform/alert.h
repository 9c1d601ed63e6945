// Alerts. A desktop backend shows a real dialog. The headless backend, and a
// desktop whose display has gone, write the two texts, each on a line of its
// own, to standard error and the log; sheets and modal runs return at once.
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

  bool operator==(const Alert&) const = default;

  // Attached to `window`; returns at once, the main loop goes on.
  void beginSheetModalForWindow(Window& window) const;
  // Returns when a button was pressed or the dialog's window was closed;
  // headless: at once.
  void runModal() const;
};

// The headless alert: the two texts on standard error and in the log.
void showAlertHeadless(const Alert& alert);

}  // namespace talven::platform
