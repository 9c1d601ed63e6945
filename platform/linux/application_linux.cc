// How the application object meets Linux: the process set-up before
// anything else, quit signals delivered on the GLib main loop, and the loop.
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/desktop_backend.h"
#include "platform/linux/host_main_context_linux.h"
#include "platform/main_queue.h"
#include "platform/network_setup_tool.h"
#include "platform/posix_call.h"
#include "platform/startup_token.h"
#include "platform/process.h"
#include "platform/process_probe.h"

namespace talven::platform {

struct Application::MainLoop {
  GMainLoop* loop = nullptr;
};

namespace {

// A closed standard descriptor would be the number the next open gets: the
// instance lock file would become standard error and take every log line.
void occupyClosedStandardDescriptors() {
  for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
    if (::fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so this lands on `descriptor` itself.
    // Not close-on-exec: a child that inherits a standard stream gets this.
    const int null = retryOnInterrupt([] { return ::open("/dev/null", O_RDWR); });
    if (null >= 0 && null != descriptor) {
      ::dup2(null, descriptor);
      ::close(null);
    }
  }
}

// The quit signals' self-pipe. A handler can run on any thread until the
// process ends, so both ends stay open for the process's life; this is
// their one owner, and it never closes them.
struct QuitSignalPipe {
  int reader = -1;
  int writer = -1;
};

QuitSignalPipe gQuitSignalPipe;

void noteQuitSignal(int signal) {
  const int savedErrno = errno;
  const auto byte = static_cast<unsigned char>(signal);
  // A full pipe already wakes the loop; a byte lost then changes nothing.
  [[maybe_unused]] const auto written = ::write(gQuitSignalPipe.writer, &byte, 1);
  errno = savedErrno;
}

// Empties the pipe; true when at least one signal was waiting in it.
bool takeQuitSignals() {
  if (gQuitSignalPipe.reader < 0) return false;
  bool any = false;
  unsigned char bytes[64];
  for (;;) {
    const ssize_t count = retryOnInterrupt([&] { return ::read(gQuitSignalPipe.reader, bytes, sizeof bytes); });
    if (count <= 0) return any;
    any = true;
  }
}

void watchQuitSignals(Application& application) {
  addHostDescriptorWatch(
      gQuitSignalPipe.reader, G_IO_IN,
      [](gint, GIOCondition, gpointer data) -> gboolean {
        if (takeQuitSignals()) static_cast<Application*>(data)->terminate();
        return G_SOURCE_CONTINUE;
      },
      &application, false);
}

}  // namespace

void Application::discardPendingQuitRequests() { takeQuitSignals(); }

void Application::stopMainLoop() {
  if (mainLoop_ != nullptr) g_main_loop_quit(mainLoop_->loop);
}

void Application::listenForQuitRequests() {
  if (listeningForQuitRequests_) return;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
  listeningForQuitRequests_ = true;
  gQuitSignalPipe = {ends[0], ends[1]};
  // The framework's quit requests: the menu, the Dock and log-out there;
  // a terminal's Ctrl+C and hang-up, or a service manager's SIGTERM, here.
  // They wait in the pipe for the main loop, so one that comes during
  // start-up is answered once the loop runs, instead of ending the process
  // unasked; and the ones that come while a request is being answered are
  // still in the pipe when it has been answered, where terminate() drops
  // them.
  struct sigaction action {};
  action.sa_handler = noteQuitSignal;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
  watchQuitSignals(*this);
}

int Application::run() {
  if (terminated_) return exitStatus_;
  listenForQuitRequests();
  MainLoop mainLoop{g_main_loop_new(hostMainContext(), FALSE)};
  mainLoop_ = &mainLoop;
  g_main_loop_run(mainLoop.loop);
  // Replies that queued work posted before the quit still reach their callers.
  drainMainQueue();
  mainLoop_ = nullptr;
  g_main_loop_unref(mainLoop.loop);
  return exitStatus_;
}

void Application::finishFromHere() {
  // The loop it was called from is never returned to; this one serves in
  // its place, and a quit ends it as it would have ended that one. A quit
  // check frozen below is settled, and when it was answering a quit signal,
  // whose watch is then the dispatch that never returns, the signals get a
  // watch of their own again.
  if (abandonTerminationCheck() && listeningForQuitRequests_) watchQuitSignals(*this);
  const int status = run();
  drainMainQueue();
  std::fflush(nullptr);
  std::exit(status);
}

int applicationMain(int argc, char** argv, const std::function<void(Application&)>& loadMainInterface) {
  // First of all: a standard error or a peer that has gone away must fail
  // a write, never end the host with the core running and the proxy
  // pointing at it. Children start with every signal at its default.
  ::signal(SIGPIPE, SIG_IGN);
  occupyClosedStandardDescriptors();
  // Every connection, pipe and PID record file costs a descriptor; the soft
  // limit a shell hands out is often a small share of what we may use.
  raiseDescriptorLimitKeepingChildrensOwn();
  // From the start (and after 0, 1 and 2 are filled, so none of them is
  // taken), so that a package removal or upgrade while the host runs cannot
  // take away the tools its quit restores with.
  heldNetworkSetupTools();
  Application& application = Application::shared();
  // Before the toolkit starts: it would take DESKTOP_STARTUP_ID for itself.
  application.setLaunchStartupToken(takeLaunchStartupToken());
  application.listenForQuitRequests();
  chooseDesktopBackend(argc, argv);
  loadMainInterface(application);
  return application.run();
}

int commandMain(const std::function<int()>& command) {
  ::signal(SIGPIPE, SIG_IGN);
  occupyClosedStandardDescriptors();
  return command();
}

SystemResult replaceWithApplicationStart(const std::map<std::string, std::string>& environment) {
  // The running image, not argv[0]: a command started through a link or a
  // relative path starts the same program.
  const auto executable = processExecutablePath(currentProcessId());
  if (!executable) return SystemResult::failure(ENOENT);
  std::vector<std::string> texts;
  for (const auto& [name, value] : environment) texts.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& text : texts) envp.push_back(text.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(executable->c_str()), nullptr};
  ::execve(argv[0], argv, envp.data());
  return SystemResult::failure(errno);
}

}  // namespace talven::platform
