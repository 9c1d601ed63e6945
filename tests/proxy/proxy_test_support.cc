#include "tests/proxy/proxy_test_support.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "proxy/proxy_restore_log.h"

namespace talven::testing {

ScopedEnvironmentVariable::ScopedEnvironmentVariable(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* previous = std::getenv(name_.c_str())) previous_ = previous;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

PrivateApplicationSupport::PrivateApplicationSupport()
    : applicationSupport_(root_.file("data")),
      home_("HOME", root_.file("home")),
      dataHome_("XDG_DATA_HOME", applicationSupport_) {
  ::mkdir(root_.file("home").c_str(), 0700);
  ::mkdir(applicationSupport_.c_str(), 0700);
}

std::string PrivateApplicationSupport::firstCandidate() const {
  ::mkdir((applicationSupport_ + "/TALVEN").c_str(), 0700);
  return applicationSupport_ + "/TALVEN/system_proxy.json";
}

nlohmann::json proxySetting(bool enabled, const std::string& server, int port) {
  return {{"enabled", enabled}, {"server", server}, {"port", port}};
}

StandInNetworkSetup::StandInNetworkSetup()
    : stateVariable_("TALVEN_NETWORKSETUP_STATE", directory_.file("networksetup.json")),
      journalVariable_("TALVEN_NETWORKSETUP_JOURNAL", std::nullopt) {
  state_ = {{"services", nlohmann::json::array()}, {"faults", nlohmann::json::array()},
            {"journal", directory_.file("journal.jsonl")}};
  save();
}

void StandInNetworkSetup::addService(const std::string& name, const std::string& serviceID,
                                     const nlohmann::json& web, const nlohmann::json& secureWeb,
                                     const nlohmann::json& socks) {
  const auto orDisabled = [](const nlohmann::json& setting) {
    return setting.is_null() ? proxySetting(false, "", 0) : setting;
  };
  state_["services"].push_back({{"name", name},
                                {"serviceID", serviceID},
                                {"enabled", true},
                                {"web", orDisabled(web)},
                                {"secureWeb", orDisabled(secureWeb)},
                                {"socks", orDisabled(socks)}});
  save();
}

void StandInNetworkSetup::addFault(const nlohmann::json& fault) {
  state_["faults"].push_back(fault);
  save();
}

void StandInNetworkSetup::clearFaults() {
  state_ = currentState();
  state_["faults"] = nlohmann::json::array();
  save();
}

void StandInNetworkSetup::save() const { writeFile(statePath(), state_.dump(2)); }

nlohmann::json StandInNetworkSetup::currentState() const { return nlohmann::json::parse(readFile(statePath())); }

nlohmann::json StandInNetworkSetup::proxyOf(const std::string& service, const std::string& kind) const {
  const nlohmann::json state = currentState();
  for (const auto& entry : state["services"]) {
    if (entry.value("name", nlohmann::json()) == service) return entry[kind];
  }
  throw std::runtime_error("no service " + service);
}

std::vector<nlohmann::json> StandInNetworkSetup::journal() const {
  std::vector<nlohmann::json> lines;
  std::istringstream stream(readFile(directory_.file("journal.jsonl")));
  for (std::string line; std::getline(stream, line);) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

std::vector<std::vector<std::string>> StandInNetworkSetup::commands() const {
  std::vector<std::vector<std::string>> commands;
  for (const auto& line : journal()) {
    if (line.contains("arguments")) commands.push_back(line["arguments"].get<std::vector<std::string>>());
  }
  return commands;
}

bool processIsGoneWithin(int pid, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (stat.empty() || close == std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

proxy::ProxyRestoreResult reported(proxy::ProxyRestoreResult result) {
  proxy::logProxyRestore(result);
  return result;
}

}  // namespace talven::testing
