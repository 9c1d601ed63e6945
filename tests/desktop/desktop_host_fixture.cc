/*
 * Gives each test a sandboxed host and two JSON files to judge its quit by: the fake network
 * tool's state, where the proxy is on, and the snapshot a restore reads. Tests call
 * prepareRestore, let the host quit, then read the tool's state back.
 */
#include "tests/desktop/desktop_host_fixture.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <filesystem>

#include "tests/support/test_support.h"

namespace talven::testing {

using nlohmann::json;

void DesktopHostFixture::SetUp() {
  // Cores that outlive their host become our children, so we can reap them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  sandbox.setEnvironment("NO_AT_BRIDGE", "1");
  sandbox.setEnvironment("GSETTINGS_BACKEND", "memory");
}

void DesktopHostFixture::TearDown() {
  // The wait reaps a core only after its host has died and the core has passed to this process.
  for (const pid_t core : cores) {
    ::kill(core, SIGKILL);
    ::waitpid(core, nullptr, 0);
  }
}

void DesktopHostFixture::prepareRestore(bool failing) {
  const json ours = {{"enabled", true}, {"server", "127.0.0.1"}, {"port", 7890}};
  const json service = {{"name", "Wi-Fi"}, {"serviceID", "Wi-Fi-ID"}, {"web", ours}, {"secureWeb", ours}, {"socks", ours}};
  const json faults = failing ? json::array({{{"verb", "-setsecurewebproxy"}, {"action", "fail"}}}) : json::array();
  writeFile(sandbox.networkSetupState(), json{{"services", {service}}, {"faults", faults}}.dump());
  const json off = {{"enabled", false}, {"server", ""}, {"port", 0}};
  std::filesystem::create_directories(sandbox.dataHome() + "/TALVEN");
  writeFile(snapshotPath(),
            json{{"_ownedProxyHost", "127.0.0.1"},
                 {"_ownedProxyPort", 7890},
                 {"Wi-Fi",
                  {{"web", off},
                   {"secureWeb", {{"enabled", true}, {"server", "proxy.example"}, {"port", 8080}}},
                   {"socks", off}}}}
                .dump(),
            0600);
}

json DesktopHostFixture::wifi() const {
  return json::parse(readFile(sandbox.networkSetupState())).at("services").at(0);
}

bool DesktopHostFixture::proxyRestored() const {
  const json service = wifi();
  return service.at("secureWeb") == json({{"enabled", true}, {"server", "proxy.example"}, {"port", 8080}}) &&
         service.at("web").at("enabled") == false;
}

pid_t DesktopHostFixture::launchCore() {
  const pid_t pid = sandbox.launchCore("TALVEN");
  // A pid of -1 in the list would make TearDown's kill signal every process this user may signal.
  if (pid > 0) cores.push_back(pid);
  return pid;
}

void DesktopHostFixture::keepFullStacksForTheToolkit() {
  const auto environment = sandbox.environment();
  // Does nothing without ASAN_OPTIONS or when the flag is already set. Call it before the host
  // starts, since the sanitizer reads its options at startup.
  if (const auto options = environment.find("ASAN_OPTIONS");
      options != environment.end() && options->second.find("fast_unwind_on_malloc") == std::string::npos) {
    sandbox.setEnvironment("ASAN_OPTIONS", options->second + ":fast_unwind_on_malloc=0");
  }
}

bool DesktopHostFixture::logShows(const std::string& text) {
  return waitUntil([&] { return sandbox.hostLog().find(text) != std::string::npos; });
}

}  // namespace talven::testing
