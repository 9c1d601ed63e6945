// Starting a child program the way posix_spawn does: the child shares the
// host's memory until its exec, so no launch copies the host's address space
// (a host with the desktop toolkit loaded has hundreds of mappings), and the
// calling thread waits until the child has run its program or failed to.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include "platform/error_or.h"

namespace talven::platform::process_detail {

// Everything the child needs, made before it starts: the child runs on the
// host's memory, and only reads this.
struct ChildStartPlan {
  const char* executable = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* currentDirectory = nullptr;  // null: the host's
  // Each above 2 (a copy made by the caller when it was not), or -1 for
  // inherited.
  int standardInput = -1;
  int standardOutput = -1;
  int standardError = -1;
  // The soft descriptor limit the child gets back, when the host raised its
  // own.
  bool resetDescriptorLimit = false;
  rlim_t descriptorSoftLimit = 0;
};

// Starts the child; its pid once its program runs, or the errno of what
// failed (the start itself, or any step in the child up to and including the
// exec, after which the failed child has been reaped). In the child: every
// signal at its default disposition and none blocked, a process group of its
// own, the soft descriptor limit of the plan, the working directory, and no
// descriptor but 0, 1 and 2 open past the exec. Safe from any thread: the
// child makes only raw system calls, writes nothing the host reads but its
// one failure report, and no handler of the host runs in it.
ErrorOr<pid_t> startChild(const ChildStartPlan& plan);

}  // namespace talven::platform::process_detail
