#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <algorithm>

#include "platform/application.h"
#include "platform/desktop_backend.h"
#include "platform/main_queue.h"

namespace talven::platform {

struct Application::MainLoop {
  GMainLoop* loop = nullptr;
};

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
  switch (delegate_->applicationShouldTerminate(*this)) {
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
  if (shouldTerminate) finishTermination();
}

void Application::unhide() { hidden_ = false; }

void Application::activateIgnoringOtherApps(bool) { active_ = true; }

void Application::finishTermination() {
  if (terminated_) return;
  terminated_ = true;
  if (delegate_ != nullptr) delegate_->applicationWillTerminate();
  if (mainLoop_ != nullptr) g_main_loop_quit(mainLoop_->loop);
}

void Application::listenForQuitRequests() {
  if (listeningForQuitRequests_) return;
  listeningForQuitRequests_ = true;
  // The framework's quit requests: the menu, the Dock and log-out there;
  // a terminal's Ctrl+C and hang-up, or a service manager's SIGTERM, here.
  // They wait for the main loop, so one that comes during start-up is
  // answered once the loop runs, instead of ending the process unasked.
  const auto askToQuit = [](gpointer data) -> gboolean {
    static_cast<Application*>(data)->terminate();
    return G_SOURCE_CONTINUE;
  };
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, askToQuit, this);
}

int Application::run() {
  if (terminated_) return 0;
  listenForQuitRequests();
  MainLoop mainLoop{g_main_loop_new(nullptr, FALSE)};
  mainLoop_ = &mainLoop;
  g_main_loop_run(mainLoop.loop);
  // Replies that queued work posted before the quit still reach their callers.
  drainMainQueue();
  mainLoop_ = nullptr;
  g_main_loop_unref(mainLoop.loop);
  return 0;
}

int applicationMain(int argc, char** argv, const std::function<void(Application&)>& loadMainInterface) {
  Application& application = Application::shared();
  application.listenForQuitRequests();
  chooseDesktopBackend(argc, argv);
  loadMainInterface(application);
  return application.run();
}

}  // namespace talven::platform
