// Fixtures of the proxy suite: a private Application Support and a private
// state for the stand-in network settings tool, with its journal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/proxy_restore.h"
#include "tests/support/test_support.h"

namespace talven::testing {

// Sets an environment variable for its lifetime, then puts back what was there.
class ScopedEnvironmentVariable {
 public:
  ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value);
  ~ScopedEnvironmentVariable();
  ScopedEnvironmentVariable(const ScopedEnvironmentVariable&) = delete;
  ScopedEnvironmentVariable& operator=(const ScopedEnvironmentVariable&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// HOME and XDG_DATA_HOME point into a fresh temporary directory, so that
// Application Support is private to the test.
class PrivateApplicationSupport {
 public:
  PrivateApplicationSupport();
  const std::string& path() const { return applicationSupport_; }
  // Application Support + "TALVEN/system_proxy.json", its directory created.
  std::string firstCandidate() const;

 private:
  TemporaryDirectory root_;
  std::string applicationSupport_;
  ScopedEnvironmentVariable home_;
  ScopedEnvironmentVariable dataHome_;
};

// One proxy setting as the stand-in keeps it.
nlohmann::json proxySetting(bool enabled, const std::string& server, int port);

// The stand-in tool's state file (TALVEN_NETWORKSETUP_STATE points at it) and
// its journal of every command line it was run with.
class StandInNetworkSetup {
 public:
  StandInNetworkSetup();

  // Adds a service whose three proxies are the given ones (disabled when absent).
  void addService(const std::string& name, const std::string& serviceID, const nlohmann::json& web = {},
                  const nlohmann::json& secureWeb = {}, const nlohmann::json& socks = {});
  // A fault entry of the state (see the stand-in's README); applied on save().
  void addFault(const nlohmann::json& fault);
  // The test's copy of the state; save() writes it over whatever the
  // stand-in holds now.
  nlohmann::json& state() { return state_; }
  void save() const;
  // Takes up what the stand-in holds now and drops every fault.
  void clearFaults();

  // What the stand-in holds now, after the commands it ran.
  nlohmann::json currentState() const;
  nlohmann::json proxyOf(const std::string& service, const std::string& kind) const;
  // The argument lists it was run with, in order.
  std::vector<std::vector<std::string>> commands() const;
  // Every journal line, including the SIGTERM records of hanging commands.
  std::vector<nlohmann::json> journal() const;
  std::string statePath() const { return directory_.file("networksetup.json"); }

 private:
  TemporaryDirectory directory_;
  ScopedEnvironmentVariable stateVariable_;
  ScopedEnvironmentVariable journalVariable_;
  nlohmann::json state_;
};

// A restore's result once its lines are written to the log, as the quit and
// the start's recovery report it.
proxy::ProxyRestoreResult reported(proxy::ProxyRestoreResult result);

// True when /proc has no entry for the pid any more within `seconds`: the
// process has ended and been reaped (a zombie still has its entry).
bool processIsGoneWithin(int pid, double seconds);

}  // namespace talven::testing
