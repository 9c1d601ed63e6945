// The desktop toolkit's main loop, run inside the host's. The toolkit keeps
// GLib's default context; one source of the host's context polls what that
// context waits for and, when any of it is ready, runs one pass of it. All
// of the toolkit's own work then happens inside that one source: once it is
// stopped the toolkit never runs again, whatever it was in the middle of.
#pragma once

#include <glib.h>

#include <vector>

namespace talven::platform {

class ToolkitLoop {
 public:
  ToolkitLoop();
  ~ToolkitLoop();
  ToolkitLoop(const ToolkitLoop&) = delete;
  ToolkitLoop& operator=(const ToolkitLoop&) = delete;

  // Runs a pass soon: the host changed something in the toolkit, whose
  // requests wait in the X library's buffer until a pass flushes them.
  void wake();
  // From now on the toolkit's context is never iterated. Safe from inside
  // one of its passes.
  void stop();

 private:
  struct Source;
  static GSourceFuncs functions_;
  static gboolean dispatch(GSource* source, GSourceFunc, gpointer);
  void runOnePass();
  void prepareNextPass();

  Source* source_ = nullptr;
  bool prepared_ = false;
  gint maximumPriority_ = 0;
  std::vector<GPollFD> descriptors_;
  std::vector<gpointer> tags_;
};

}  // namespace talven::platform
