// The desktop toolkit's main loop, run inside the host's. The toolkit keeps
// GLib's default context; one source of the host's context polls what that
// context waits for and, when any of it is ready, runs one pass of it. All
// of the toolkit's own work then happens inside that one source: once it is
// stopped the toolkit never runs again, whatever it was in the middle of.
#pragma once

#include <glib.h>

#include <functional>
#include <utility>
#include <vector>

namespace talven::platform {

class ToolkitLoop {
 public:
  ToolkitLoop();
  ~ToolkitLoop();
  ToolkitLoop(const ToolkitLoop&) = delete;
  ToolkitLoop& operator=(const ToolkitLoop&) = delete;

  // Runs a pass soon: the host changed something in the toolkit, whose
  // requests wait in the display connection's buffer until a pass flushes
  // them.
  void wake();
  // From now on the toolkit's context is never iterated. Safe from inside
  // one of its passes.
  void stop();
  // Asked before each part of a pass that touches the display's connection
  // (the toolkit's iteration, then its prepare, which flushes): false leaves
  // that part out.
  void setPassGuard(std::function<bool()> mayRun) { mayRun_ = std::move(mayRun); }

 private:
  struct Source;
  static GSourceFuncs functions_;
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
  void watchWhatItWaitsFor();
  bool mayRun() const { return !mayRun_ || mayRun_(); }

  Source* source_ = nullptr;
  std::vector<GPollFD> descriptors_;
  std::vector<gpointer> tags_;
  std::function<bool()> mayRun_;
};

}  // namespace talven::platform
