// The headless application object: its delegate, its windows, its main loop
// and the framework's quit request.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error_or.h"
#include "platform/window.h"

namespace talven::platform {

class Application;

// The framework's three answers to a quit request.
enum class TerminateReply { cancel = 0, now = 1, later = 2 };

// The callbacks that the application object makes, all on the main thread.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual TerminateReply applicationShouldTerminate(Application&) { return TerminateReply::now; }
  virtual void applicationWillTerminate() {}
  virtual bool applicationShouldTerminateAfterLastWindowClosed(Application&) { return false; }
  virtual bool applicationSupportsSecureRestorableState(Application&) { return false; }
  virtual bool applicationShouldHandleReopen(Application&, bool /*hasVisibleWindows*/) { return true; }
  // A quit check that was under way will never give its answer: the main
  // loop had to go on from inside a call below it that never returns (see
  // Application::finishFromHere). True when the delegate had one under way
  // and has settled it as a refused quit.
  virtual bool applicationDidAbandonTerminationCheck(Application&) { return false; }
  // The connection to the display has gone for good: no window or alert can
  // ever be shown again.
  virtual void applicationDidLoseDisplay(Application&) {}
};

class Application {
 public:
  // The one application object of the process.
  static Application& shared();

  ApplicationDelegate* delegate() const { return delegate_; }
  void setDelegate(ApplicationDelegate* delegate) { delegate_ = delegate; }

  const std::vector<Window*>& windows() const { return windows_; }
  void addWindow(Window* window) { windows_.push_back(window); }
  void removeWindow(Window* window);

  // Asks the delegate whether to quit; terminate now runs
  // applicationWillTerminate and ends the process with the exit status.
  void terminate();
  // Settles a quit that was answered "terminate later".
  void replyToApplicationShouldTerminate(bool shouldTerminate);

  // The startup-notification token (startup_token.h) that the next window
  // to show or come to the front is presented with, which completes that
  // startup: this process's own launch token until its first window shows,
  // then the one a second start hands over. A token that is not acceptable
  // leaves none.
  void setPendingStartupToken(std::string_view token);
  std::optional<std::string> takePendingStartupToken();
  // The token this process was launched with, for a second start to hand
  // over to the primary; none when it had none.
  const std::optional<std::string>& launchStartupToken() const { return launchStartupToken_; }
  void setLaunchStartupToken(std::optional<std::string> token);

  void hide() { hidden_ = true; }
  void unhide();
  // Makes this the active application whatever other applications are
  // doing: there is no activation that defers to them here.
  void activateIgnoringOtherApps();
  bool isHidden() const { return hidden_; }
  bool isActive() const { return active_; }

  // From now on SIGTERM, SIGINT and SIGHUP are quit requests, answered on
  // the main loop. One that arrives while an earlier request is still being
  // answered joins that request: the delegate is asked once.
  void listenForQuitRequests();
  // Runs the main loop until the application terminates. Returns the exit
  // status: 0 unless setExitStatus said otherwise.
  int run();
  // For a start that cannot go on: the status the process ends with once it
  // terminates.
  void setExitStatus(int status) { exitStatus_ = status; }
  // For a caller in the middle of a call that can never be returned to:
  // runs the main loop from here until the application terminates, then
  // ends the process as the end of run() would.
  [[noreturn]] void finishFromHere();
  // From the desktop backend, on the main loop, once its display has gone.
  void displayWasLost();
  // True once a quit went ahead and applicationWillTerminate has run.
  bool hasTerminated() const { return terminated_; }

 private:
  Application() = default;
  void finishTermination();
  // For finishFromHere: settles a quit check frozen below it on the stack.
  // True when the check was one that terminate() was waiting for.
  bool abandonTerminationCheck();
  // The system's part (in its own file): forget quit signals received and
  // not yet answered, and end the running main loop.
  void discardPendingQuitRequests();
  void stopMainLoop();

  ApplicationDelegate* delegate_ = nullptr;
  std::vector<Window*> windows_;
  bool hidden_ = false;
  bool active_ = false;
  bool terminationHeld_ = false;
  int terminationChecks_ = 0;  // applicationShouldTerminate calls under way
  bool terminated_ = false;
  bool listeningForQuitRequests_ = false;
  std::optional<std::string> launchStartupToken_;
  std::optional<std::string> pendingStartupToken_;
  int exitStatus_ = 0;
  struct MainLoop;
  MainLoop* mainLoop_ = nullptr;
};

// The process entry's hand-over: `loadMainInterface` creates the delegate
// and the main window (as loading the main interface file does), then the
// main loop runs. Returns the exit status.
int applicationMain(int argc, char** argv, const std::function<void(Application&)>& loadMainInterface);

// The entry of a command of the host that shows nothing: the process set-up
// that applicationMain makes first (a standard error or peer that has gone
// fails a write instead of ending the process; a closed standard descriptor
// is occupied, so that no file it opens becomes one), then `command`, whose
// result is the exit status. No toolkit, no display, no main loop.
int commandMain(const std::function<int()>& command);

// Replaces this process with a start of the application from its own
// executable, without arguments and with `environment` as its whole
// environment: a command hands over to the application this way. Returns
// only when that failed, with the errno.
SystemResult replaceWithApplicationStart(const std::map<std::string, std::string>& environment);

}  // namespace talven::platform
