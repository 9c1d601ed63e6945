#include "tests/support/proxy_settings_fixture.h"

#include <filesystem>
#include <nlohmann/json.hpp>

namespace talven::testing {

using nlohmann::json;

namespace {

json proxy(bool enabled, const std::string& server, int port) {
  return {{"enabled", enabled}, {"server", server}, {"port", port}};
}

}  // namespace

void writeOwnedNetworkState(const HostSandbox& sandbox, const std::string& faultsJson) {
  const json ours = proxy(true, kOwnedProxyHost, kOwnedProxyPort);
  const json wifi = {{"name", "Wi-Fi"}, {"serviceID", "Wi-Fi-ID"}, {"web", ours}, {"secureWeb", ours}, {"socks", ours}};
  writeFile(sandbox.networkSetupState(), json{{"services", json::array({wifi})}, {"faults", json::parse(faultsJson)}}.dump());
}

std::string proxySnapshotPath(const HostSandbox& sandbox) { return sandbox.dataHome() + "/TALVEN/system_proxy.json"; }

void writeProxySnapshot(const HostSandbox& sandbox) {
  const json saved = {
      {"_ownedProxyHost", kOwnedProxyHost},
      {"_ownedProxyPort", kOwnedProxyPort},
      {"Wi-Fi",
       {{"web", proxy(false, "", 0)}, {"secureWeb", proxy(true, "proxy.example", 8080)}, {"socks", proxy(false, "", 0)}}},
  };
  std::filesystem::create_directories(sandbox.dataHome() + "/TALVEN");
  writeFile(proxySnapshotPath(sandbox), saved.dump(), 0600);
}

}  // namespace talven::testing
