// A private D-Bus session bus for one test, and dbus-monitor watching it: the
// signals a program sends, seen by the bus's own monitor.
#pragma once

#include <optional>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/test_support.h"

namespace talven::testing {

// dbus-daemon with the session configuration, ended with the test, or with
// the test program however that ends.
class PrivateSessionBus {
 public:
  PrivateSessionBus();  // throws when the daemon does not start
  // The value for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

 private:
  std::optional<ChildProcess> daemon_;
  std::string address_;
};

// dbus-monitor on a bus with one match rule, writing what it sees to a file.
class BusMonitor {
 public:
  // Returns once the monitor is installed: nothing sent after that is missed.
  BusMonitor(const std::string& address, const std::string& matchRule);  // throws when it does not start
  std::string output() const;
  // How often `text` occurs in the output so far.
  std::size_t occurrences(const std::string& text) const;

 private:
  TemporaryDirectory directory_;
  std::optional<ChildProcess> monitor_;
};

}  // namespace talven::testing
