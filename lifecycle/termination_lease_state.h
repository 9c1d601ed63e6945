// The state of a quit request: a plain value the termination lease keeps
// under its lock and hands out as a copy.
#pragma once

#include <string>

namespace talven::lifecycle {

// idle: no quit in progress. pending: a quit is held while transactions are
// open; the identifier ties one time-out to this one request. committed: the
// quit is decided and the safe termination runs or has succeeded.
struct ApplicationTerminationLeaseState {
  enum class Case { idle, pending, committed };

  Case kind = Case::idle;
  std::string identifier;  // only for pending

  static ApplicationTerminationLeaseState idle() { return {}; }
  static ApplicationTerminationLeaseState pending(std::string identifier) {
    return {Case::pending, std::move(identifier)};
  }
  static ApplicationTerminationLeaseState committed() { return {Case::committed, {}}; }

  bool operator==(const ApplicationTerminationLeaseState&) const = default;
};

}  // namespace talven::lifecycle
