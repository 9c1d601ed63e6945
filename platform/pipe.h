// A pipe that carries a child's output to the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "platform/error_or.h"

namespace talven::platform {

class Process;

// A pipe whose reading end is drained by a thread of the platform layer. The
// writing end is handed to a child; the host closes its copy after launch.
//
// The readability handler is called on the draining thread with each chunk
// that arrives, and once with an empty chunk at end of stream. It is never
// called after `clearReadabilityHandler()` or `closeReadingEnd()` has
// returned (both may be called from the handler itself), and the reading
// descriptor is closed exactly once, only when nothing can read it any more.
// A handler must not wait for another child or pipe event: the draining
// thread is shared by every child and pipe of the process. A pipe released
// while its handler is set and its stream still runs goes on being drained,
// its bytes dropped and its handler never called again, until the stream
// ends: a child that outlives its reader is never stopped by its output.
class Pipe {
 public:
  using ReadabilityHandler = std::function<void(const std::uint8_t* bytes, std::size_t count)>;

  // Fails with the errno of pipe2, or of making the reading end non-blocking.
  static ErrorOr<std::shared_ptr<Pipe>> create();
  ~Pipe();

  void setReadabilityHandler(ReadabilityHandler handler);
  void clearReadabilityHandler();
  void closeWritingEnd();
  // Stops draining and closes the reading end; unread bytes are discarded.
  void closeReadingEnd();

  // The writing end a spawn hands to its child; -1 once closed. The pipe keeps
  // owning it: the caller never closes it.
  int writingDescriptor() const;

 private:
  Pipe() = default;
  struct State;
  std::shared_ptr<State> state_;
  friend class Process;
};

}  // namespace talven::platform
