// The core's launch, output capture and idle watch, each beside what it
// cannot avoid, measured in the same run:
// - a launch of the stand-in core beside a bare posix_spawn of the same
//   program plus one identity probe and one record publication (goal: at
//   most 1.3 times), and the share of launches confirmed at the first poll
//   (goal: at least 99%);
// - a launch with 300 cores tracked beside one with none (goal: at most 1.1
//   times);
// - the child's creation alone, Process::launch beside posix_spawn of the
//   same program with the same set-up (goal: at most 1.1 times);
// - the stop of one cooperative core beside a bare SIGTERM and wait (goal:
//   at most 2 times);
// - 1 GiB written as fast as a core can, into the capture beside into
//   `cat > /dev/null` (goal: at least 0.9 times that throughput in every
//   run), and the growth of this process's resident memory meanwhile (goal:
//   under 2 MiB);
// - the wake-ups of the host's threads while one silent core is tracked,
//   over 30 s (goal: none).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_delegate.h"
#include "core/core_launcher.h"
#include "core/core_terminator.h"
#include "core/pid_record.h"
#include "core/pid_record_store.h"
#include "platform/process.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using talven::app::AppDelegate;

constexpr long long kFloodBytes = 1LL << 30;

using talven::testing::builtProgram;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "talven-bench-core-process: %s\n", why.c_str());
  std::exit(1);
}

// A runtime directory with `program` installed as its core.
class RuntimeDirectory : public talven::testing::TemporaryDirectory {
 public:
  explicit RuntimeDirectory(const std::string& program) {
    talven::testing::installStandInCore(path(), "", "VeyraCore", program);
  }
};

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One figure beside its floor from the same run, in milliseconds, judged on
// the ratio of the medians.
void printBesideFloor(const char* what, const std::vector<double>& seconds, const char* floorWhat,
                      const std::vector<double>& floorSeconds, double goal) {
  const double ratio = median(seconds) / median(floorSeconds);
  std::printf("%-40s min %7.3f median %7.3f ms   %-44s min %7.3f median %7.3f ms   median ratio %.2f "
              "(goal: at most %.2f: %s)\n",
              what, *std::min_element(seconds.begin(), seconds.end()) * 1e3, median(seconds) * 1e3, floorWhat,
              *std::min_element(floorSeconds.begin(), floorSeconds.end()) * 1e3, median(floorSeconds) * 1e3, ratio,
              goal, ratio <= goal ? "met" : "NOT met");
}

// The core the host would launch there, spawned bare with the same command line.
pid_t spawnBareCore(RuntimeDirectory& directory) {
  const std::string executable = directory.file("VeyraCore");
  std::vector<std::string> texts = {executable, "-d", directory.path(), "-f", directory.file("config.yaml")};
  std::vector<char*> argv;
  for (auto& text : texts) argv.push_back(text.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, executable.c_str(), nullptr, nullptr, argv.data(), environ) != 0) fail("posix_spawn");
  return pid;
}

talven::core::CoreTerminationOptions quickStop() {
  talven::core::CoreTerminationOptions options;
  options.pollInterval = std::chrono::milliseconds(1);
  return options;
}

// --- Launch --------------------------------------------------------------------

void benchmarkLaunch() {
  constexpr int kRounds = 200;
  RuntimeDirectory directory(builtProgram("VeyraCore"));
  auto delegate = std::make_shared<AppDelegate>();
  const auto runtime = talven::core::RuntimeDirectory::standardized(directory.path());
  const std::string& executable = runtime.executable;

  int probes = 0;
  talven::core::CoreLaunchOptions options;
  const auto probe = options.identityForProcess;
  options.identityForProcess = [&](std::int32_t pid, const std::string& path) {
    ++probes;
    return probe(pid, path);
  };

  std::vector<double> launches;
  std::vector<double> baselines;
  int confirmedAtFirstPoll = 0;
  for (int round = 0; round < kRounds; ++round) {
    probes = 0;
    auto start = Clock::now();
    const auto launched = delegate->launchOwnedCore(runtime, options);
    if (!launched) fail(launched.error().description);
    launches.push_back(secondsSince(start));
    if (probes == 1) ++confirmedAtFirstPoll;
    if (!delegate->terminateOwnedCoreRecord(runtime, launched->pidRecordContents, quickStop())) {
      fail("a launched core could not be stopped");
    }

    // The same program spawned bare, probed once and published once.
    start = Clock::now();
    const pid_t pid = spawnBareCore(directory);
    const auto identity = talven::core::currentCoreProcessIdentity(pid, executable);
    if (!identity) fail("the bare spawn was not identified");
    if (talven::core::writePidRecordAtomically(
            talven::core::CorePidRecord(pid, identity->startSeconds, identity->startMicroseconds).serialized(),
            runtime.pidRecord)) {
      fail("the record could not be published");
    }
    baselines.push_back(secondsSince(start));
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::filesystem::remove(runtime.pidRecord.path());
  }
  printBesideFloor("launchOwnedCore", launches, "posix_spawn + identity probe + publication", baselines, 1.3);
  const double share = 100.0 * confirmedAtFirstPoll / kRounds;
  std::printf("%-40s %9.1f %%   (%d of %d launches; goal: at least 99%%: %s)\n", "confirmed at the first poll", share,
              confirmedAtFirstPoll, kRounds, share >= 99 ? "met" : "NOT met");
}

// --- Launch beside many tracked cores --------------------------------------------

// A launch and stop with 300 other cores tracked, beside the same with none,
// in alternating rounds: nothing a launch does may grow with the table.
void benchmarkLaunchAmongTrackedCores() {
  constexpr int kTracked = 300;
  constexpr int kRounds = 200;
  auto crowded = std::make_shared<AppDelegate>();
  std::vector<std::unique_ptr<RuntimeDirectory>> others;
  for (int index = 0; index < kTracked; ++index) {
    others.push_back(std::make_unique<RuntimeDirectory>(builtProgram("VeyraCore")));
    if (!crowded->launchOwnedCore(talven::core::RuntimeDirectory::standardized(others.back()->path()))) {
      fail("a tracked core could not be launched");
    }
  }
  auto empty = std::make_shared<AppDelegate>();
  RuntimeDirectory directory(builtProgram("VeyraCore"));
  const auto runtime = talven::core::RuntimeDirectory::standardized(directory.path());
  const auto launchOnce = [&](AppDelegate& delegate) {
    const auto start = Clock::now();
    const auto launched = delegate.launchOwnedCore(runtime);
    if (!launched) fail(launched.error().description);
    const double elapsed = secondsSince(start);
    if (!delegate.terminateOwnedCoreRecord(runtime, launched->pidRecordContents, quickStop())) {
      fail("a launched core could not be stopped");
    }
    return elapsed;
  };
  std::vector<double> amongMany;
  std::vector<double> alone;
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      amongMany.push_back(launchOnce(*crowded));
      alone.push_back(launchOnce(*empty));
    } else {
      alone.push_back(launchOnce(*empty));
      amongMany.push_back(launchOnce(*crowded));
    }
  }
  printBesideFloor("launchOwnedCore, 300 cores tracked", amongMany, "launchOwnedCore, none tracked", alone, 1.1);
  for (const auto& other : others) {
    crowded->terminateOwnedCore(talven::core::RuntimeDirectory::standardized(other->path()), quickStop());
  }
}

// --- The child's creation alone ---------------------------------------------------

// Process::launch of a program, as the launcher sets it up (input from the
// null device, output and errors to pipes, a working directory, an
// environment), beside posix_spawn of the same program with the same set-up;
// each timed until it returns, when the program runs. The children are ended
// outside the timing.
void benchmarkChildCreation() {
  constexpr int kRounds = 400;
  const std::string program = builtProgram("talven-process-test-child");
  talven::testing::TemporaryDirectory directory;
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
  std::map<std::string, std::string> environmentMap;
  for (const auto& entry : environment) environmentMap[entry.substr(0, entry.find('='))] = entry.substr(entry.find('=') + 1);
  std::vector<std::string> texts = {program, "pause"};
  std::vector<char*> argv = {texts[0].data(), texts[1].data(), nullptr};
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);

  std::vector<double> launches;
  std::vector<double> spawns;
  for (int round = 0; round < kRounds; ++round) {
    auto output = talven::platform::Pipe::create();
    auto errors = talven::platform::Pipe::create();
    if (!output || !errors) fail("no pipes");
    talven::platform::Process process;
    process.setExecutablePath(program);
    process.setArguments({"pause"});
    process.setCurrentDirectory(directory.path());
    process.setEnvironment(environmentMap);
    process.setStandardInputToNullDevice();
    process.setStandardOutput(*output);
    process.setStandardError(*errors);
    auto start = Clock::now();
    if (process.launch()) fail("the child could not be launched");
    launches.push_back(secondsSince(start));
    process.terminate();
    process.waitUntilExit();

    int outputEnds[2];
    int errorEnds[2];
    if (::pipe2(outputEnds, O_CLOEXEC) != 0 || ::pipe2(errorEnds, O_CLOEXEC) != 0) fail("no pipes");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, outputEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errorEnds[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, directory.path().c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    pid_t pid = 0;
    start = Clock::now();
    if (::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) {
      fail("posix_spawn");
    }
    spawns.push_back(secondsSince(start));
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    for (const int end : {outputEnds[0], outputEnds[1], errorEnds[0], errorEnds[1]}) ::close(end);
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  printBesideFloor("Process::launch, the child alone", launches, "posix_spawn, the same program and set-up", spawns, 1.1);
}

// --- Stop ------------------------------------------------------------------------

// The stop of one cooperative core with the production ladder, beside a bare
// SIGTERM and wait of the same program. Both cores have been up for the same
// time, so each exits as soon as it handles the signal. A second, bare
// baseline adds the one piece of work that no check can save, the removal of
// the published record: on a disk that discards freed blocks, unlinking a
// flushed file costs as much as the whole SIGTERM and wait.
void benchmarkStop() {
  constexpr int kRounds = 100;
  RuntimeDirectory directory(builtProgram("VeyraCore"));
  const auto runtime = talven::core::RuntimeDirectory::standardized(directory.path());
  const std::string& executable = runtime.executable;
  auto delegate = std::make_shared<AppDelegate>();
  std::vector<double> stops;
  std::vector<double> baselines;
  std::vector<double> withRemoval;
  std::vector<double> removals;
  std::vector<double> untilTheSignal;
  // The production collaborators, with the moment of SIGTERM noted: what
  // the stop does before it is the reading and the proving.
  Clock::time_point signalled;
  talven::core::CoreTerminationOptions production;
  production.signalProcess = [&signalled, send = production.signalProcess](const auto& process, int signal) {
    if (signal == SIGTERM) signalled = Clock::now();
    return send(process, signal);
  };
  for (int round = 0; round < kRounds; ++round) {
    if (!delegate->launchOwnedCore(runtime, talven::core::CoreLaunchOptions())) fail("a core could not be launched");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    auto start = Clock::now();
    if (!delegate->terminateOwnedCore(runtime, production)) fail("a launched core could not be stopped");
    stops.push_back(secondsSince(start));
    untilTheSignal.push_back(std::chrono::duration<double>(signalled - start).count());

    pid_t pid = spawnBareCore(directory);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    start = Clock::now();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    baselines.push_back(secondsSince(start));

    pid = spawnBareCore(directory);
    const auto identity = talven::core::currentCoreProcessIdentity(pid, executable);
    if (!identity) fail("the bare spawn was not identified");
    const std::string record =
        talven::core::CorePidRecord(pid, identity->startSeconds, identity->startMicroseconds).serialized();
    if (talven::core::writePidRecordAtomically(record, runtime.pidRecord)) fail("the record could not be published");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    start = Clock::now();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    const auto removalStart = Clock::now();
    if (!talven::core::removePidFileIfMatching(runtime.pidRecord, record)) fail("a bare record could not be removed");
    removals.push_back(secondsSince(removalStart));
    withRemoval.push_back(secondsSince(start));
  }
  printBesideFloor("terminateOwnedCore, one cooperative core", stops, "SIGTERM and wait of the same program", baselines, 2.0);
  std::printf("  its floor: SIGTERM, wait and the record's removal, no checks: min %.3f median %.3f ms, %.2f times "
              "the bare SIGTERM and wait; the stop is %.2f times this floor (context only)\n",
              *std::min_element(withRemoval.begin(), withRemoval.end()) * 1e3, median(withRemoval) * 1e3,
              median(withRemoval) / median(baselines), median(stops) / median(withRemoval));
  std::printf("  from the stop's start to SIGTERM (the record read and ownership proven): min %.1f median %.1f us "
              "(context only)\n",
              *std::min_element(untilTheSignal.begin(), untilTheSignal.end()) * 1e6, median(untilTheSignal) * 1e6);
  // What is left for the checks once the removal is paid: where the removal
  // alone costs about as much as the bare stop, 2 times is out of reach.
  std::printf("  the record's removal alone: median %.3f ms, %.2f times the bare SIGTERM and wait; the checks and "
              "the wait's polls: median %.3f ms (context only)\n",
              median(removals) * 1e3, median(removals) / median(baselines),
              (median(stops) - median(withRemoval)) * 1e3);
}

// --- Output throughput and memory -------------------------------------------

long statusKilobytes(const char* key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

void resetPeakResidentMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

void benchmarkThroughput() {
  constexpr int kRounds = 3;
  // The test child writes from one buffer, so the core side costs next to
  // nothing and the pipe's consumer decides the pace.
  const std::string flooder = builtProgram("talven-process-test-child");
  RuntimeDirectory directory(flooder);
  auto delegate = std::make_shared<AppDelegate>();
  talven::core::CoreLaunchOptions options;
  options.arguments = std::vector<std::string>{"flood", std::to_string(kFloodBytes)};

  std::vector<double> captured;
  std::vector<double> intoCat;
  long largestGrowth = 0;
  for (int round = 0; round < kRounds; ++round) {
    resetPeakResidentMemory();
    const long residentBefore = statusKilobytes("VmRSS:");
    auto start = Clock::now();
    const auto launched = delegate->launchOwnedCore(talven::core::RuntimeDirectory::standardized(directory.path()), options);
    if (!launched) fail(launched.error().description);
    auto core = delegate->ownedCoreProcesses.at(directory.path()).process;
    core->waitUntilExit();  // its output is drained by then
    captured.push_back(secondsSince(start));
    largestGrowth = std::max(largestGrowth, statusKilobytes("VmHWM:") - residentBefore);
    if (core->terminationStatus() != 0) fail("the flooding core failed");
    delegate->ownedCoreProcesses.at(directory.path()).takeStatus();
    delegate->terminateOwnedCoreRecord(talven::core::RuntimeDirectory::standardized(directory.path()), launched->pidRecordContents, quickStop());

    talven::platform::Process pipeline;
    pipeline.setExecutablePath("/bin/sh");
    pipeline.setArguments({"-c", "exec \"$0\" flood \"$1\" | cat > /dev/null", directory.file("VeyraCore"),
                           std::to_string(kFloodBytes)});
    start = Clock::now();
    if (pipeline.launch()) fail("sh could not be started");
    pipeline.waitUntilExit();
    intoCat.push_back(secondsSince(start));
  }
  // Every run must meet the goal, so each run's ratio is the figure.
  std::vector<double> ratios;
  for (int round = 0; round < kRounds; ++round) ratios.push_back(intoCat[round] / captured[round]);
  const double gibibyte = static_cast<double>(kFloodBytes) / (1 << 30);
  const double worst = *std::min_element(ratios.begin(), ratios.end());
  std::printf("%-40s min %6.3f median %6.3f GiB/s   %-30s min %6.3f median %6.3f GiB/s\n", "1 GiB into the capture",
              gibibyte / *std::max_element(captured.begin(), captured.end()), gibibyte / median(captured),
              "the same into cat > /dev/null", gibibyte / *std::max_element(intoCat.begin(), intoCat.end()),
              gibibyte / median(intoCat));
  std::printf("%-40s min %6.2f median %6.2f   (%d runs; goal: at least 0.90 in every run: %s)\n",
              "capture / cat throughput ratio", worst, median(ratios), kRounds, worst >= 0.9 ? "met" : "NOT met");
  std::printf("%-40s max %6.1f KiB   (%d runs; goal: under 2048 KiB in every run: %s)\n",
              "resident memory growth during the flood", static_cast<double>(largestGrowth), kRounds,
              largestGrowth < 2048 ? "met" : "NOT met");
}

// --- Idle wake-ups -------------------------------------------------------------

// Context switches by thread: a thread that sleeps and wakes once costs one.
struct ThreadSwitches {
  std::string name;
  long switches = 0;
};

std::map<std::string, ThreadSwitches> contextSwitchesByThread() {
  std::map<std::string, ThreadSwitches> threads;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) fail("cannot list /proc/self/task");
  while (const dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    ThreadSwitches& thread = threads[entry->d_name];
    std::getline(std::ifstream(task + "/comm"), thread.name);
    std::ifstream status(task + "/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        thread.switches += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  ::closedir(tasks);
  return threads;
}

// The host's threads (all but the measuring one) while one silent core is
// tracked, each window of 30 s, beside the measuring thread's own sleep in
// the same window (its baseline: what one sleep and wake costs).
void benchmarkIdle() {
  constexpr double kSeconds = 30.0;
  constexpr int kRounds = 3;
  RuntimeDirectory directory(builtProgram("VeyraCore"));
  auto delegate = std::make_shared<AppDelegate>();
  const auto launched = delegate->launchOwnedCore(talven::core::RuntimeDirectory::standardized(directory.path()));
  if (!launched) fail(launched.error().description);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the launch settle
  const std::string self = std::to_string(::gettid());
  std::vector<double> hostWakeUps;
  std::vector<double> measuringWakeUps;
  std::map<std::string, long> wokenThreads;
  for (int round = 0; round < kRounds; ++round) {
    const auto before = contextSwitchesByThread();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const auto after = contextSwitchesByThread();
    long host = 0;
    long measuring = 0;
    for (const auto& [tid, thread] : after) {
      const auto earlier = before.find(tid);
      const long delta = thread.switches - (earlier == before.end() ? 0 : earlier->second.switches);
      if (tid == self) {
        measuring += delta;
      } else {
        host += delta;
        if (delta > 0) wokenThreads[thread.name + " (" + tid + ")"] += delta;
      }
    }
    hostWakeUps.push_back(static_cast<double>(host));
    measuringWakeUps.push_back(static_cast<double>(measuring));
  }
  const double least = *std::min_element(hostWakeUps.begin(), hostWakeUps.end());
  const double most = *std::max_element(hostWakeUps.begin(), hostWakeUps.end());
  std::printf("%-40s min %4.0f median %4.0f per %.0f s   %-26s min %4.0f median %4.0f   "
              "(%d windows over %zu threads; goal: 0 in every window: %s)\n",
              "idle host-thread wake-ups, one core", least, median(hostWakeUps), kSeconds,
              "the measuring sleep itself", *std::min_element(measuringWakeUps.begin(), measuringWakeUps.end()),
              median(measuringWakeUps), kRounds, contextSwitchesByThread().size(), most == 0 ? "met" : "NOT met");
  for (const auto& [thread, count] : wokenThreads) std::printf("    woken: %s %ld times\n", thread.c_str(), count);
  delegate->terminateOwnedCoreRecord(talven::core::RuntimeDirectory::standardized(directory.path()), launched->pidRecordContents, quickStop());
}

}  // namespace

// Without arguments every figure; otherwise only those named ("launch",
// "tracked", "child", "stop", "throughput", "idle").
int main(int argc, char** argv) {
  const std::vector<std::string> chosen(argv + 1, argv + argc);
  const auto wanted = [&](const char* name) {
    return chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end();
  };
  if (wanted("launch")) benchmarkLaunch();
  if (wanted("tracked")) benchmarkLaunchAmongTrackedCores();
  if (wanted("child")) benchmarkChildCreation();
  if (wanted("stop")) benchmarkStop();
  if (wanted("throughput")) benchmarkThroughput();
  if (wanted("idle")) benchmarkIdle();
  return 0;
}
