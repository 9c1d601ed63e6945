// The one error type that the host raises: an errno and a fixed description.
#pragma once

#include <stdexcept>
#include <string>

namespace talven::core {

// Raised only by the PID record publication and the launcher. `code` is a
// POSIX error number; `what()` is the English description ("VeyraCore PID
// record could not be published exclusively").
class CorePidError : public std::runtime_error {
 public:
  CorePidError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}
  int code() const { return code_; }
  std::string localizedDescription() const { return what(); }

 private:
  int code_;
};

inline CorePidError corePidError(int code, const std::string& description) {
  return CorePidError(code, description);
}

}  // namespace talven::core
