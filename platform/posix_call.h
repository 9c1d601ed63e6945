// The one place where interrupted system calls are retried.
#pragma once

#include <cerrno>

namespace talven::platform {

// Calls `call` until it does not fail with EINTR; returns its last result.
template <typename Call>
auto retryOnInterrupt(Call&& call) {
  for (;;) {
    auto result = call();
    if (!(result == -1 && errno == EINTR)) return result;
  }
}

}  // namespace talven::platform
