// The application object's quit state machine: the same on every system.
// Only the way quit requests arrive and the main loop runs lives in the
// system's own file.
#include "platform/application.h"

#include <algorithm>
#include <utility>

#include "platform/startup_token.h"

namespace talven::platform {

Application& Application::shared() {
  static Application application;
  return application;
}

void Application::removeWindow(Window* window) {
  windows_.erase(std::remove(windows_.begin(), windows_.end(), window), windows_.end());
}

void Application::terminate() {
  if (terminated_) return;
  if (delegate_ == nullptr) {
    finishTermination();
    return;
  }
  ++terminationChecks_;
  const TerminateReply reply = delegate_->applicationShouldTerminate(*this);
  --terminationChecks_;
  // Quit signals that came while the delegate was answering asked for this
  // same quit; answering them again would run the whole check once more.
  discardPendingQuitRequests();
  switch (reply) {
    case TerminateReply::now:
      terminationHeld_ = false;
      finishTermination();
      break;
    case TerminateReply::later:
      terminationHeld_ = true;
      break;
    case TerminateReply::cancel:
      break;
  }
}

void Application::replyToApplicationShouldTerminate(bool shouldTerminate) {
  if (!terminationHeld_) return;
  terminationHeld_ = false;
  // The held quit's check has just run on the main loop: signals that came
  // meanwhile joined it.
  discardPendingQuitRequests();
  if (shouldTerminate) finishTermination();
}

bool Application::abandonTerminationCheck() {
  const bool insideTerminate = terminationChecks_ > 0;
  terminationChecks_ = 0;
  // A quit held for a check that will never reply is let go: the next
  // request asks the delegate afresh.
  if (delegate_ != nullptr && delegate_->applicationDidAbandonTerminationCheck(*this)) terminationHeld_ = false;
  return insideTerminate;
}

void Application::setPendingStartupToken(std::string_view token) {
  pendingStartupToken_.reset();
  if (isAcceptableStartupToken(token)) pendingStartupToken_ = std::string(token);
}

std::optional<std::string> Application::takePendingStartupToken() { return std::exchange(pendingStartupToken_, {}); }

void Application::setLaunchStartupToken(std::optional<std::string> token) {
  launchStartupToken_.reset();
  pendingStartupToken_.reset();
  if (!token || !isAcceptableStartupToken(*token)) return;
  launchStartupToken_ = token;
  pendingStartupToken_ = std::move(token);
}

void Application::displayWasLost() {
  if (delegate_ != nullptr && !terminated_) delegate_->applicationDidLoseDisplay(*this);
}

void Application::unhide() { hidden_ = false; }

void Application::activateIgnoringOtherApps() { active_ = true; }

void Application::finishTermination() {
  if (terminated_) return;
  terminated_ = true;
  if (delegate_ != nullptr) delegate_->applicationWillTerminate();
  stopMainLoop();
}

}  // namespace talven::platform
