// Whole-host figures, each beside a baseline measured in the same run, each
// repeated and shown as minimum and median, with its goal:
//  - "launchOwnedCore" over the socket, beside a bare posix_spawn of the same
//    program plus one identity probe plus one record publication (the share
//    confirmed at the first poll is counted by talven-bench-core-process,
//    which can watch the probe);
//  - the quit's stop part, beside a bare SIGTERM-and-wait of the same core,
//    as context (the stop itself is timed directly by
//    talven-bench-core-process);
//  - the quit's restore part (four services), beside exactly the command
//    lines that the host ran for it, run bare one after another;
//  - the first reply of a start with many files in the data folder (200,000,
//    or TALVEN_BENCH_DATA_FILES), beside a start with an empty one: the
//    start's recovery looks only where a snapshot is written;
//  - `talven-host --recover` with nothing left, as every login runs it,
//    beside `talven-host --version`, a start of the same program that does
//    nothing.
// A part of the quit is what a quit with that work costs over a quit of an
// idle host, measured in the same round: the host's own start-up and exit
// belong to neither part.
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pid_record.h"
#include "core/pid_record_store.h"
#include "platform/network_setup_tool.h"
#include "proxy/proxy_state_file.h"
#include "platform/flutter/channel_client.h"
#include "tests/support/host_sandbox.h"

extern char** environ;

namespace {

using namespace talven;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using platform::flutter::EncodableMap;
using platform::flutter::EncodableValue;
using CommandLines = std::vector<std::vector<std::string>>;

constexpr const char* kServices[] = {"Wi-Fi", "Ethernet", "Thunderbolt Bridge", "iPhone USB"};

double millisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Minimum and median of repeated measurements.
struct Figure {
  std::vector<double> values;
  double minimum() const { return values.empty() ? 0 : *std::min_element(values.begin(), values.end()); }
  double median() const {
    if (values.empty()) return 0;
    std::vector<double> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
};

// One figure beside its baseline; the goal is judged on the medians.
void report(const char* what, const Figure& figure, const char* baselineWhat, const Figure& baseline,
            double goal) {
  const double ratio = baseline.median() > 0 ? figure.median() / baseline.median() : 0;
  std::printf("%s\n  %-40s min %9.3f ms  median %9.3f ms  (%zu runs)\n", what, "measured", figure.minimum(),
              figure.median(), figure.values.size());
  std::printf("  %-40s min %9.3f ms  median %9.3f ms  (%zu runs)\n", baselineWhat, baseline.minimum(),
              baseline.median(), baseline.values.size());
  std::printf("  ratio of medians %.2f, goal at most %.2f: %s\n\n", ratio, goal,
              ratio <= goal ? "met" : "NOT met");
}

void context(const char* what, const Figure& figure) {
  std::printf("  %-40s min %9.3f ms  median %9.3f ms  (%zu runs)\n", what, figure.minimum(), figure.median(),
              figure.values.size());
}

EncodableValue directoryArguments(const std::string& directory) {
  return EncodableValue(EncodableMap{{EncodableValue("directory"), EncodableValue(directory)}});
}

// With `environment` as the child's whole environment, or else ours.
pid_t spawn(const std::vector<std::string>& arguments, const std::string& workingDirectory = "",
            const std::map<std::string, std::string>* environment = nullptr) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> texts;
  std::vector<char*> envp;
  if (environment) {
    for (const auto& [name, value] : *environment) texts.push_back(name + "=" + value);
    for (auto& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (!workingDirectory.empty()) posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
  pid_t pid = -1;
  posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void waitFor(pid_t pid) { ::waitpid(pid, nullptr, 0); }

// With DISPLAY set (scripts/bench runs this program a second time under
// Xvfb), the hosts are desktop hosts: GTK loaded and the main window open,
// where the most is mapped into the host.
void giveTheDisplay(testing::HostSandbox& sandbox) {
  if (const char* display = std::getenv("DISPLAY")) sandbox.setEnvironment("DISPLAY", display);
}

void benchmarkLaunch() {
  testing::HostSandbox sandbox;
  giveTheDisplay(sandbox);
  if (!sandbox.startHost()) {
    std::printf("launch: the host did not start\n");
    return;
  }
  const std::string directory = sandbox.makeRuntimeDirectory("core", "");
  const std::string executable = directory + "/VeyraCore";
  const core::PidRecordLocation pidFile{directory, "bare.pid"};
  constexpr int kRounds = 200;
  Figure launches, bare, roundTrips;
  const EncodableValue unknownToken(EncodableMap{{EncodableValue("token"), EncodableValue("unknown")}});
  // Interleaved, so that both see the same machine.
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    const auto reply = sandbox.call("launchOwnedCore", directoryArguments(directory));
    launches.values.push_back(millisecondsSince(start));
    if (!reply || !*reply || (*reply)->isError) {
      std::printf("launch failed in round %d\n", round);
      return;
    }
    sandbox.call("terminateOwnedCore", directoryArguments(directory));

    const auto bareStart = Clock::now();
    const pid_t pid = spawn({executable, "-d", directory, "-f", directory + "/config.yaml"}, directory);
    const auto identity = core::currentCoreProcessIdentity(pid, executable);
    if (identity) {
      const core::CorePidRecord record(pid, identity->startSeconds, identity->startMicroseconds);
      core::writePidRecordAtomically(record.serialized(), pidFile);
    }
    bare.values.push_back(millisecondsSince(bareStart));
    ::kill(pid, SIGTERM);
    waitFor(pid);
    std::filesystem::remove(pidFile.path());

    // The channel's own share: a queued call that does no work.
    const auto callStart = Clock::now();
    sandbox.call("endProxyLifecycleTransaction", unknownToken);
    roundTrips.values.push_back(millisecondsSince(callStart));
  }
  report("launchOwnedCore over the socket", launches, "spawn + identity probe + publication", bare, 1.3);
  context("of which the channel round trip", roundTrips);
  std::printf("\n");
}

json ownedProxy() { return {{"enabled", true}, {"server", "127.0.0.1"}, {"port", 7890}}; }

// Four services pointing at our listener.
void writeNetworkState(const testing::HostSandbox& sandbox, const std::string& journal = "") {
  json services = json::array();
  for (const char* name : kServices) {
    services.push_back({{"name", name}, {"serviceID", std::string(name) + "-ID"}, {"web", ownedProxy()},
                        {"secureWeb", ownedProxy()}, {"socks", ownedProxy()}});
  }
  json state = {{"services", services}};
  if (!journal.empty()) state["journal"] = journal;
  testing::writeFile(sandbox.networkSetupState(), state.dump());
}

// What the interface saved before pointing the four services at us, with
// their stable identities, as it saves them.
void writeSnapshot(const std::string& talven) {
  json snapshot = {{"_ownedProxyHost", "127.0.0.1"}, {"_ownedProxyPort", 7890}, {"_ownerPid", 4242}};
  const json saved = {{"enabled", true}, {"server", "proxy.example"}, {"port", 8080}};
  const json off = {{"enabled", false}, {"server", ""}, {"port", 0}};
  for (const char* name : kServices) {
    snapshot[name] = {{"web", saved}, {"secureWeb", saved}, {"socks", off}};
    snapshot["_networkServiceIDs"][name] = std::string(name) + "-ID";
  }
  testing::writeFile(talven + "/system_proxy.json", snapshot.dump(), 0600);
}

struct QuitSetting {
  bool withCore = false;
  bool withSnapshot = false;
  std::string journal = {};  // the network tool's journal, when the command lines are wanted
};

// The time from SIGTERM to the host's exit; negative when the quit failed.
double timeQuit(const QuitSetting& setting) {
  testing::HostSandbox sandbox;
  giveTheDisplay(sandbox);
  if (!sandbox.startHost()) return -1;
  const std::string talven = sandbox.makeRuntimeDirectory("TALVEN", "");
  if (setting.withCore) {
    const auto reply = sandbox.call("launchOwnedCore", directoryArguments(talven));
    if (!reply || !*reply || (*reply)->isError) return -1;
  }
  writeNetworkState(sandbox, setting.journal);
  if (setting.withSnapshot) writeSnapshot(talven);
  const auto start = Clock::now();
  if (sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(60)) != 0) return -1;
  const double elapsed = millisecondsSince(start);
  if (setting.withSnapshot && std::filesystem::exists(talven + "/system_proxy.json")) return -1;
  return elapsed;
}

// The command lines the host ran during one quit, from the tool's journal.
CommandLines commandLinesOfAQuit() {
  const std::string journal = std::filesystem::temp_directory_path() / "talven-bench-host-journal.jsonl";
  std::filesystem::remove(journal);
  if (timeQuit({.withSnapshot = true, .journal = journal}) < 0) return {};
  CommandLines lines;
  std::ifstream stream(journal);
  for (std::string line; std::getline(stream, line);) {
    const json entry = json::parse(line, nullptr, false);
    if (entry.contains("arguments")) lines.push_back(entry["arguments"].get<std::vector<std::string>>());
  }
  std::filesystem::remove(journal);
  return lines;
}

void benchmarkQuit() {
  const CommandLines commands = commandLinesOfAQuit();
  if (commands.empty()) {
    std::printf("quit: the restore ran no command, or the quit failed\n");
    return;
  }
  std::printf("the quit's restore ran %zu command lines:", commands.size());
  for (const auto& command : commands) std::printf(" %s", command.front().c_str());
  std::printf("\n\n");

  constexpr int kRounds = 21;
  Figure whole, idle, restorePart, stopPart, bareCommands, bareStop, pairedRestoreRatios;
  // The bare runs use a sandbox of their own: the same tool, state and core.
  testing::HostSandbox bareSandbox;
  const std::string bareTalven = bareSandbox.makeRuntimeDirectory("TALVEN", "");
  ::setenv("TALVEN_NETWORKSETUP_STATE", bareSandbox.networkSetupState().c_str(), 1);
  const auto runBareCommands = [&] {
    writeNetworkState(bareSandbox);
    const auto start = Clock::now();
    for (const auto& command : commands) {
      std::vector<std::string> argv{platform::networkSetupToolPath()};
      argv.insert(argv.end(), command.begin(), command.end());
      waitFor(spawn(argv));
    }
    return millisecondsSince(start);
  };
  for (int round = 0; round < kRounds; ++round) {
    const double idleQuit = timeQuit({});
    // Side by side and in alternating order: the tool's writes wait for the
    // disk, whose delays come in waves on a shared machine.
    double restoreQuit = 0;
    double bare = 0;
    if (round % 2 == 0) {
      restoreQuit = timeQuit({.withSnapshot = true});
      bare = runBareCommands();
    } else {
      bare = runBareCommands();
      restoreQuit = timeQuit({.withSnapshot = true});
    }
    const double stopQuit = timeQuit({.withCore = true});
    const double wholeQuit = timeQuit({.withCore = true, .withSnapshot = true});
    if (idleQuit < 0 || restoreQuit < 0 || stopQuit < 0 || wholeQuit < 0) {
      std::printf("quit: a quit failed in round %d\n", round);
      return;
    }
    idle.values.push_back(idleQuit);
    whole.values.push_back(wholeQuit);
    restorePart.values.push_back(restoreQuit - idleQuit);
    stopPart.values.push_back(stopQuit - idleQuit);
    bareCommands.values.push_back(bare);
    pairedRestoreRatios.values.push_back((restoreQuit - idleQuit) / bare);

    const pid_t core =
        spawn({bareTalven + "/VeyraCore", "-d", bareTalven, "-f", bareTalven + "/config.yaml"}, bareTalven);
    // The host stops a core that is up; so does the baseline.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto stopStart = Clock::now();
    ::kill(core, SIGTERM);
    waitFor(core);
    bareStop.values.push_back(millisecondsSince(stopStart));
  }
  report("quit, restore part (4 services; quit with a snapshot minus an idle quit)", restorePart,
         "the same command lines, bare", bareCommands, 1.15);
  std::printf("  the same ratio round by round: min %.2f, median %.2f\n\n", pairedRestoreRatios.minimum(),
              pairedRestoreRatios.median());
  // The difference of two whole quits is within their noise of each other;
  // the stop's goal is judged on talven-bench-core-process's direct figure.
  std::printf("context (the stop's goal: talven-bench-core-process, \"terminateOwnedCore\")\n");
  context("quit with a core minus an idle quit", stopPart);
  context("SIGTERM-and-wait of the same core", bareStop);
  context("idle quit: SIGTERM to exit", idle);
  context("whole quit: core and 4 services", whole);
}

// From the host's spawn to the first reply to a queued call: every call of
// the interface waits for the start's recovery, which is the queue's first
// work. Negative when no reply came.
double timeFirstReply(testing::HostSandbox& sandbox) {
  const auto start = Clock::now();
  const auto environment = sandbox.environment();
  const pid_t host = spawn({testing::builtProgram("talven-host")}, "", &environment);
  const auto message = platform::flutter::encodeMethodCall(
      {"endProxyLifecycleTransaction",
       EncodableValue(EncodableMap{{EncodableValue("token"), EncodableValue("first")}})});
  double elapsed = -1;
  while (millisecondsSince(start) < 20'000) {
    platform::flutter::ChannelClient client;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    if (client.connect(sandbox.socketPath(), deadline) && client.call("talven/core_process", message, deadline)) {
      elapsed = millisecondsSince(start);
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::kill(host, SIGTERM);
  waitFor(host);
  return elapsed;
}

// `count` empty files in folders of a thousand below the data folder, as a
// user's other applications keep them there.
void fillDataFolder(const std::string& dataHome, long count) {
  for (long made = 0; made < count; ++made) {
    const std::string folder = dataHome + "/Other Application/cache-" + std::to_string(made / 1000);
    if (made % 1000 == 0) std::filesystem::create_directories(folder);
    const int file = ::open((folder + "/entry-" + std::to_string(made % 1000)).c_str(),
                            O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (file >= 0) ::close(file);
  }
}

void benchmarkFirstReply() {
  const char* configured = std::getenv("TALVEN_BENCH_DATA_FILES");
  const long files = configured != nullptr ? std::atol(configured) : 200'000;
  testing::HostSandbox full;
  testing::HostSandbox empty;
  const auto madeStart = Clock::now();
  fillDataFolder(full.dataHome(), files);
  std::printf("the data folder of the first start holds %ld files (made in %.0f ms)\n\n", files,
              millisecondsSince(madeStart));
  constexpr int kRounds = 21;
  Figure withFiles, withoutFiles;
  for (int round = 0; round < kRounds; ++round) {
    // In alternating order, so that both see the same machine.
    const bool fullFirst = round % 2 == 0;
    const double first = timeFirstReply(fullFirst ? full : empty);
    const double second = timeFirstReply(fullFirst ? empty : full);
    if (first < 0 || second < 0) {
      std::printf("first reply: a host did not answer in round %d\n", round);
      return;
    }
    withFiles.values.push_back(fullFirst ? first : second);
    withoutFiles.values.push_back(fullFirst ? second : first);
  }
  const std::string what = "first reply of a start, " + std::to_string(files) + " files in the data folder";
  report(what.c_str(), withFiles, "the same with an empty data folder", withoutFiles, 1.25);
  // What the start would pay if it searched as the quit does.
  Figure deepSearch;
  for (int round = 0; round < 5; ++round) {
    const auto start = Clock::now();
    proxy::findProxyStateFileBelow(full.dataHome());
    deepSearch.values.push_back(millisecondsSince(start));
  }
  context("the quit's deep search of that folder", deepSearch);
  std::printf("\n");
}

// The login's recovery with nothing left: a process start, the lease and
// two lstat calls.
void benchmarkRecoverCommand() {
  testing::HostSandbox sandbox;
  const std::string host = testing::builtProgram("talven-host");
  constexpr int kRounds = 101;
  constexpr double kGoalMilliseconds = 5;
  const auto environment = sandbox.environment();
  Figure recover, version;
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    waitFor(spawn({host, "--recover"}, "", &environment));
    recover.values.push_back(millisecondsSince(start));
    start = Clock::now();
    waitFor(spawn({host, "--version"}, "", &environment));
    version.values.push_back(millisecondsSince(start));
  }
  std::printf("talven-host --recover with nothing left (every login)\n");
  context("measured", recover);
  context("talven-host --version", version);
  // The program's own start is the machine's; the goal is what the recovery adds to it.
  const double added = recover.median() - version.median();
  std::printf("  added to a start of the program: %.3f ms (medians); goal at most %.0f ms: %s\n\n", added,
              kGoalMilliseconds, added <= kGoalMilliseconds ? "met" : "NOT met");
}

}  // namespace

int main() {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const char* display = std::getenv("DISPLAY");
  std::printf("hosts: %s\n\n", display != nullptr ? (std::string("desktop, on display ") + display).c_str() : "headless");
  benchmarkLaunch();
  benchmarkQuit();
  benchmarkFirstReply();
  benchmarkRecoverCommand();
}
