// What the end-to-end tests of a host built with the desktop network
// settings tool share, whatever the desktop: the host in a sandbox, its
// cores, the snapshot the interface saves, and the interface's own steps.
#pragma once

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <functional>
#include <ostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proxy/proxy_command_runner.h"
#include "tests/support/gnome_settings.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/test_support.h"

namespace talven::lifecycle {

using nlohmann::json;

inline constexpr char kOwnedHost[] = "127.0.0.1";
inline constexpr int kOwnedPort = 7890;

// What the desktop's programs would use for web and secure web traffic:
// GIO's resolver, and libproxy's `proxy` command (which reads GNOME's
// settings only in a GNOME or MATE session, and KDE's only in a full KDE one;
// on KDE, GIO asks libproxy).
struct ClientAnswers {
  std::string gio;
  std::string libproxy;
  bool operator==(const ClientAnswers&) const = default;
};
inline std::ostream& operator<<(std::ostream& stream, const ClientAnswers& answers) {
  return stream << "GIO: " << answers.gio << "libproxy: " << answers.libproxy;
}

inline json proxy(bool enabled, const std::string& server, int port) {
  return {{"enabled", enabled}, {"server", server}, {"port", port}};
}

// A host sandbox running talven-host-desktop, the cores it launched, and
// the snapshot the interface saves; `Base` is the GoogleTest fixture kind.
template <typename Base>
class DesktopHostTest : public Base {
 protected:
  void SetUp() override {
    // Cores that outlive their host become our children, so we can reap them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    sandbox.setHostProgram("talven-host-desktop");
    talven = sandbox.dataHome() + "/TALVEN";
  }
  void TearDown() override {
    for (const pid_t core : cores) {
      ::kill(core, SIGKILL);
      ::waitpid(core, nullptr, 0);
    }
  }
  // The tool as the interface runs it, in the host's environment.
  testing::CommandResult tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{testing::builtProgram("talven-networksetup-desktop")};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto environment = sandbox.environment();
    return testing::runCommand(command, &environment);
  }
  void setEnvironment(const std::map<std::string, std::string>& environment) {
    for (const auto& [name, value] : environment) sandbox.setEnvironment(name, value);
  }

  pid_t launchCore() {
    sandbox.makeRuntimeDirectory("TALVEN", "");
    const auto launched = sandbox.talvenctl({"launch", talven});
    EXPECT_EQ(launched.exitStatus, 0) << launched.standardOutput << launched.standardError;
    const pid_t pid = json::parse(launched.standardOutput).at("pid").get<pid_t>();
    cores.push_back(pid);
    return pid;
  }
  // The snapshot the interface saved for the desktop's service, under the
  // identifier the host lists for it.
  void writeSnapshot(const json& savedKinds) {
    const auto services = sandbox.talvenctl({"services"});
    ASSERT_EQ(services.exitStatus, 0) << services.standardOutput << services.standardError;
    const json identities = json::parse(services.standardOutput);
    ASSERT_EQ(identities.size(), 1u) << identities;
    const json snapshot = {
        {"_ownedProxyHost", kOwnedHost},
        {"_ownedProxyPort", kOwnedPort},
        {"_networkServiceIDs", {{service, identities.at(service)}}},
        {service, savedKinds},
    };
    testing::writeFile(snapshotPath(), snapshot.dump(), 0600);
  }
  std::string snapshotPath() const { return talven + "/system_proxy.json"; }
  // The host killed as a crash ends it, and started again with
  // XDG_CURRENT_DESKTOP set to `desktop`; whether it came up.
  bool restartAfterACrashOn(const std::string& desktop) {
    ::kill(sandbox.hostPid(), SIGKILL);
    if (!sandbox.waitForHostExit(std::chrono::seconds(10))) return false;
    sandbox.setEnvironment("XDG_CURRENT_DESKTOP", desktop);
    return sandbox.startHost();
  }

  testing::HostSandbox sandbox;
  // The desktop store's one network service.
  std::string service = testing::kDesktopProxyService;
  std::string talven;
  std::vector<pid_t> cores;
};

// What the interface does: reads each kind as the snapshot will keep it,
// then points it at our listener and turns it on, through the same tool.
inline json pointEveryKindThroughTheTool(
    const std::function<testing::CommandResult(const std::vector<std::string>&)>& tool,
    const std::string& service = testing::kDesktopProxyService) {
  json saved = json::object();
  const auto& kinds = ::talven::proxy::kProxyKinds;
  for (const auto& kind : kinds) {
    const auto query = tool({kind.getCommand, service});
    EXPECT_EQ(query.exitStatus, 0) << query.standardError;
    std::map<std::string, std::string> lines;
    std::istringstream text(query.standardOutput);
    for (std::string line; std::getline(text, line);) {
      const auto colon = line.find(": ");
      if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 2);
    }
    saved[kind.key] = proxy(lines["Enabled"] == "Yes", lines["Server"], std::stoi(lines["Port"]));
  }
  for (const auto& kind : kinds) {
    EXPECT_EQ(tool({kind.setCommand, service, kOwnedHost, std::to_string(kOwnedPort)}).exitStatus, 0);
    EXPECT_EQ(tool({kind.stateCommand, service, "on"}).exitStatus, 0);
  }
  return saved;
}

}  // namespace talven::lifecycle
