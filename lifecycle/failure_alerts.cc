/*
 * Builds warning alerts from the header's fixed texts and the caller's detail, and picks how each
 * is shown: a refused quit prefers a sheet on the main window, a failed start runs modally.
 */
#include "lifecycle/failure_alerts.h"

#include "platform/alert.h"

namespace talven::lifecycle {

void presentTerminationFailure(const std::string& message, const MainWindowTest& isMainWindow) {
  auto& application = platform::Application::shared();
  revealMainWindow(application, isMainWindow);
  platform::Alert alert;
  alert.alertStyle = platform::kAlertStyleWarning;
  alert.messageText = kTerminationFailureTitle;
  alert.informativeText = message;
  alert.buttonTitles = {kTerminationFailureButton};
  // Looked up only after the reveal above, so the sheet attaches to a window the user can see; a
  // null result selects the modal form.
  if (auto* window = mainWindowToReveal(application, isMainWindow)) {
    alert.beginSheetModalForWindow(*window);
  } else {
    alert.runModal();
  }
}

void presentInstanceLockFailure(const std::string& reason) {
  platform::Alert alert;
  alert.alertStyle = platform::kAlertStyleWarning;
  alert.messageText = kInstanceLockFailureTitle;
  alert.informativeText = std::string(kInstanceLockFailureMessage) + reason;
  alert.buttonTitles = {kInstanceLockFailureButton};
  alert.runModal();
}

}  // namespace talven::lifecycle
