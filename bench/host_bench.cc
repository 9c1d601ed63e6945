// Whole-host figures, each beside a baseline measured in the same run:
//  - "launchOwnedCore" over the socket, beside a bare posix_spawn of the same
//    program plus one identity probe plus one record publication (the share
//    confirmed at the first poll is counted by talven-bench-core-process,
//    which can watch the probe);
//  - the quit: SIGTERM to exit with one cooperative core and four services to
//    restore, broken into restore and stop, beside the bare commands and a
//    bare SIGTERM-and-wait of the same core.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fcntl.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "core/pid_record.h"
#include "core/pid_record_store.h"
#include "platform/build_settings.h"
#include "tests/support/host_sandbox.h"

extern char** environ;

namespace {

using namespace talven;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using platform::flutter::EncodableMap;
using platform::flutter::EncodableValue;

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void report(const char* what, double value, const char* baselineWhat, double baseline, const char* goal) {
  std::printf("%-44s %9.3f ms   %-44s %9.3f ms   ratio %5.2f   %s\n", what, value, baselineWhat, baseline,
              baseline > 0 ? value / baseline : 0.0, goal);
}

EncodableValue directoryArguments(const std::string& directory) {
  return EncodableValue(EncodableMap{{EncodableValue("directory"), EncodableValue(directory)}});
}

pid_t spawn(const std::vector<std::string>& arguments, const std::string& workingDirectory = "") {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void waitFor(pid_t pid) { ::waitpid(pid, nullptr, 0); }

void benchmarkLaunch() {
  testing::HostSandbox sandbox;
  if (!sandbox.startHost()) {
    std::printf("launch: the host did not start\n");
    return;
  }
  const std::string directory = sandbox.makeRuntimeDirectory("core", "");
  const std::string executable = directory + "/VeyraCore";
  constexpr int kRounds = 200;
  std::vector<double> launches, bare;
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    const auto reply = sandbox.call("launchOwnedCore", directoryArguments(directory));
    launches.push_back(millisecondsSince(start));
    if (!reply || !*reply || (*reply)->isError) {
      std::printf("launch failed in round %d\n", round);
      return;
    }
    sandbox.call("terminateOwnedCore", directoryArguments(directory));
  }

  const std::string pidFile = directory + "/bare.pid";
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    const pid_t pid = spawn({executable, "-d", directory, "-f", directory + "/config.yaml"}, directory);
    const auto identity = core::currentCoreProcessIdentity(pid, executable);
    if (identity) {
      const core::CorePidRecord record(pid, identity->startSeconds, identity->startMicroseconds);
      core::writePidRecordAtomically(record.serialized(), pidFile);
    }
    bare.push_back(millisecondsSince(start));
    ::kill(pid, SIGTERM);
    waitFor(pid);
    std::filesystem::remove(pidFile);
  }
  // The channel's own share: a queued call that does no work.
  std::vector<double> roundTrips;
  const EncodableValue unknownToken(EncodableMap{{EncodableValue("token"), EncodableValue("unknown")}});
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    sandbox.call("endProxyLifecycleTransaction", unknownToken);
    roundTrips.push_back(millisecondsSince(start));
  }
  report("launchOwnedCore over the socket, median", median(launches), "spawn + identity probe + publication",
         median(bare), "goal <= 1.3");
  std::printf("%-44s %9.3f ms\n", "  of which the channel round trip, median", median(roundTrips));
}

// Four services pointing at our listener, and the snapshot of what they had.
void prepareQuit(testing::HostSandbox& sandbox, const std::string& talven, bool withSnapshot) {
  json services = json::array();
  json snapshot = {{"_ownedProxyHost", "127.0.0.1"}, {"_ownedProxyPort", 7890}};
  for (const char* name : {"Wi-Fi", "Ethernet", "Thunderbolt Bridge", "iPhone USB"}) {
    const json ours = {{"enabled", true}, {"server", "127.0.0.1"}, {"port", 7890}};
    services.push_back({{"name", name}, {"serviceID", std::string(name) + "-ID"}, {"web", ours}, {"secureWeb", ours},
                        {"socks", ours}});
    const json saved = {{"enabled", true}, {"server", "proxy.example"}, {"port", 8080}};
    const json off = {{"enabled", false}, {"server", ""}, {"port", 0}};
    snapshot[name] = {{"web", saved}, {"secureWeb", saved}, {"socks", off}};
  }
  testing::writeFile(sandbox.networkSetupState(), json{{"services", services}}.dump());
  if (withSnapshot) testing::writeFile(talven + "/system_proxy.json", snapshot.dump(), 0600);
}

// The time from SIGTERM to the host's exit.
double timeQuit(bool withCore, bool withSnapshot) {
  testing::HostSandbox sandbox;
  if (!sandbox.startHost()) return -1;
  const std::string talven = sandbox.makeRuntimeDirectory("TALVEN", "");
  if (withCore) sandbox.call("launchOwnedCore", directoryArguments(talven));
  prepareQuit(sandbox, talven, withSnapshot);
  const auto start = Clock::now();
  if (sandbox.signalHostAndWait(SIGTERM, 60) != 0) return -1;
  return millisecondsSince(start);
}

void benchmarkQuit() {
  constexpr int kRounds = 15;
  std::vector<double> whole, restoreOnly, stopOnly, bareCommands, bareStop;
  for (int round = 0; round < kRounds; ++round) {
    whole.push_back(timeQuit(true, true));
    restoreOnly.push_back(timeQuit(false, true));
    stopOnly.push_back(timeQuit(true, false));
  }
  // The bare cost: the same command lines one after another, and a bare
  // SIGTERM-and-wait of the same core.
  testing::HostSandbox sandbox;
  const std::string talven = sandbox.makeRuntimeDirectory("TALVEN", "");
  ::setenv("TALVEN_NETWORKSETUP_STATE", sandbox.networkSetupState().c_str(), 1);
  for (int round = 0; round < kRounds; ++round) {
    prepareQuit(sandbox, talven, false);
    const auto start = Clock::now();
    for (const char* name : {"Wi-Fi", "Ethernet", "Thunderbolt Bridge", "iPhone USB"}) {
      const std::vector<std::vector<std::string>> commands = {
          {"-getwebproxy", name},          {"-setwebproxy", name, "proxy.example", "8080"},
          {"-setwebproxystate", name, "on"}, {"-getsecurewebproxy", name},
          {"-setsecurewebproxy", name, "proxy.example", "8080"}, {"-setsecurewebproxystate", name, "on"},
          {"-getsocksfirewallproxy", name}, {"-setsocksfirewallproxystate", name, "off"},
      };
      for (const auto& command : commands) {
        std::vector<std::string> argv{platform::kNetworkSetupPath};
        argv.insert(argv.end(), command.begin(), command.end());
        waitFor(spawn(argv));
      }
    }
    bareCommands.push_back(millisecondsSince(start));

    const pid_t core = spawn({talven + "/VeyraCore", "-d", talven, "-f", talven + "/config.yaml"}, talven);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto stopStart = Clock::now();
    ::kill(core, SIGTERM);
    waitFor(core);
    bareStop.push_back(millisecondsSince(stopStart));
  }
  report("quit: SIGTERM to exit, core + 4 services", median(whole), "bare commands + SIGTERM-and-wait",
         median(bareCommands) + median(bareStop), "");
  report("  restore part (quit without a core)", median(restoreOnly), "the same 32 command lines, bare",
         median(bareCommands), "");
  report("  stop part (quit without a snapshot)", median(stopOnly), "SIGTERM-and-wait of the same core",
         median(bareStop), "");
}

}  // namespace

int main() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  benchmarkLaunch();
  benchmarkQuit();
}
