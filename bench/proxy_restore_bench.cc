// The restore's cost beside what it cannot avoid: a restore of 16 services
// through the stand-in tool beside bare spawn-and-wait of the same command
// lines, and the deep search for the snapshot beside `find` on the same tree.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/network_setup_tool.h"
#include "platform/process.h"
#include "proxy/proxy_restore.h"
#include "proxy/proxy_state_file.h"
#include "tests/support/test_support.h"

// Passed to posix_spawn, so the bare children inherit the TALVEN_NETWORKSETUP_STATE that
// RestoreFixture sets.
extern char** environ;

namespace {

using nlohmann::json;
using talven::platform::Pipe;
using talven::platform::Process;

constexpr int kServiceCount = 16;
// Both counts must divide evenly, since SearchTree derives its shape from them by integer
// division: 200,000 / 20,000 gives 10 files per directory.
constexpr int kTreeDirectories = 20'000;
constexpr int kTreeFiles = 200'000;

void writeText(const std::string& path, const std::string& text) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream << text;
}

// Sixteen services whose web and secure web proxies still point at the
// application's listener; the snapshot saved an enabled web proxy and a
// disabled secure web proxy for each, so every service costs three queries
// and three writes.
class RestoreFixture {
 public:
  // Changes the environment of the whole process, because the tool is a separate program and
  // learns the path of its state file by inheritance.
  RestoreFixture() {
    ::setenv("TALVEN_NETWORKSETUP_STATE", statePath().c_str(), 1);
    ::unsetenv("TALVEN_NETWORKSETUP_JOURNAL");
    const json owned = {{"enabled", true}, {"server", "127.0.0.1"}, {"port", 7890}};
    const json off = {{"enabled", false}, {"server", ""}, {"port", 0}};
    state_ = {{"services", json::array()}, {"faults", json::array()}};
    snapshot_ = {{"_ownedProxyHost", "127.0.0.1"}, {"_ownedProxyPort", 7890}, {"_ownerPid", 4242}};
    for (int index = 0; index < kServiceCount; ++index) {
      const std::string name = "Service " + std::to_string(index);
      // The tool's state and the snapshot must carry the same identifier for a service: "Service
      // 3" is "ID-3" in both.
      const std::string identifier = "ID-" + std::to_string(index);
      state_["services"].push_back(
          {{"name", name}, {"serviceID", identifier}, {"web", owned}, {"secureWeb", owned}, {"socks", off}});
      snapshot_[name] = {{"web", {{"enabled", true}, {"server", "proxy.corp"}, {"port", 3128}}},
                         {"secureWeb", off},
                         {"socks", off}};
      snapshot_["_networkServiceIDs"][name] = identifier;
    }
  }
  std::string statePath() const { return root_ + "/networksetup.json"; }
  std::string snapshotPath() const { return root_ + "/system_proxy.json"; }
  std::string journalPath() const { return root_ + "/journal.jsonl"; }

  // Puts back the tool's state and the snapshot, as before any restore.
  void reset(bool journal = false) const {
    // Works on a copy, so the journal key set for one recorded restore never stays in state_ and
    // the timed runs go without a journal.
    json state = state_;
    if (journal) state["journal"] = journalPath();
    writeText(statePath(), state.dump());
    writeText(snapshotPath(), snapshot_.dump());
    ::chmod(snapshotPath().c_str(), 0600);
  }

  // The command lines one restore runs, in order.
  std::vector<std::vector<std::string>> restoreCommandLines() const {
    ::unlink(journalPath().c_str());
    // The previous journal is removed first; otherwise its lines could be taken for commands of
    // this restore.
    reset(/*journal=*/true);
    if (!talven::proxy::restoreSavedProxyState(snapshotPath())) {
      std::cerr << "the restore failed; the figures would be meaningless\n";
      std::exit(1);
    }
    std::vector<std::vector<std::string>> commands;
    std::ifstream stream(journalPath());
    for (std::string line; std::getline(stream, line);) {
      // A line that is not JSON, or has no list of strings under "arguments", throws instead of
      // being skipped, so the baseline can't quietly run fewer commands than the restore did.
      commands.push_back(json::parse(line)["arguments"].get<std::vector<std::string>>());
    }
    return commands;
  }

 private:
  // Must stay declared before root_, which binds to this object's path during construction.
  talven::testing::TemporaryDirectory directory_;
  const std::string& root_ = directory_.path();
  json state_;
  json snapshot_;
};

// Built on the first call, which the benchmarks make before their timed loops. The library may
// call a benchmark function several times while it settles the iteration count; all those calls
// share this one fixture.
RestoreFixture& restoreFixture() {
  static RestoreFixture fixture;
  return fixture;
}

void BM_RestoreSixteenServices(benchmark::State& state) {
  const auto& fixture = restoreFixture();
  for (auto _ : state) {
    // A restore changes the tool's state, so each iteration needs the files put back first; the
    // pause keeps those writes out of the figure.
    state.PauseTiming();
    fixture.reset();
    state.ResumeTiming();
    // An error marks the run, and SummaryReporter then leaves it out of the totals.
    if (!talven::proxy::restoreSavedProxyState(fixture.snapshotPath())) state.SkipWithError("restore failed");
  }
}

// Only the processes, bare: posix_spawn and waitpid of the very command
// lines the restore ran, standard output to /dev/null, nothing read and
// nothing parsed, so the runner's own spawning and draining are counted
// against the restore.
void BM_SpawnAndWaitSameCommandLines(benchmark::State& state) {
  const auto& fixture = restoreFixture();
  // Runs one real restore with the journal on, before the timed loop starts. The resets inside the
  // loop switch the journal off again.
  const auto commands = fixture.restoreCommandLines();
  state.counters["commands"] = static_cast<double>(commands.size());
  for (auto _ : state) {
    state.PauseTiming();
    fixture.reset();
    state.ResumeTiming();
    for (const auto& arguments : commands) {
      std::vector<std::string> texts{talven::platform::networkSetupToolPath()};
      texts.insert(texts.end(), arguments.begin(), arguments.end());
      // argv only points into texts, so texts must be complete before this and outlive the spawn.
      // The closing null ends the list: a command of 3 arguments gives 4 texts and 5 pointers.
      std::vector<char*> argv;
      for (auto& text : texts) argv.push_back(text.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      pid_t pid = -1;
      // posix_spawn returns the error number itself and does no PATH search, so argv[0] has to be
      // a usable path. Waiting before the next spawn keeps the commands strictly one after
      // another.
      if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        state.SkipWithError("launch failed");
      } else {
        ::waitpid(pid, nullptr, 0);
      }
      posix_spawn_file_actions_destroy(&actions);
    }
  }
}

// An Application Support tree of 200,000 files in 20,000 directories that
// holds no snapshot, generated once.
class SearchTree {
 public:
  SearchTree() {
    const int topLevel = 100;
    // 20,000 / 100 - 1 = 199 subdirectories, so each application has 200 directories with itself,
    // and 100 of them make 20,000.
    const int perTopLevel = kTreeDirectories / topLevel - 1;  // with the top-level one: 20,000
    const int filesPerDirectory = kTreeFiles / kTreeDirectories;
    int directories = 0;
    const auto fill = [&](const std::string& directory) {
      ::mkdir(directory.c_str(), 0700);
      ++directories;
      for (int file = 0; file < filesPerDirectory; ++file) {
        // With 10 files, numbers 0, 3, 6 and 9 become .json and the other six .plist.
        writeText(directory + "/file-" + std::to_string(file) + (file % 3 == 0 ? ".json" : ".plist"), "{}");
      }
    };
    for (int top = 0; top < topLevel; ++top) {
      const std::string application = root_ + "/Application " + std::to_string(top);
      fill(application);
      // Numbers 0, 50, 100 and 150 get the "TALVEN-" prefix, which makes 4 near misses per
      // application and 400 in the tree. The parent is filled first because mkdir creates only one
      // level.
      for (int sub = 0; sub < perTopLevel; ++sub) {
        // A few directories are even named TALVEN, without the file in them.
        fill(application + (sub % 50 == 0 ? "/TALVEN-" : "/Cache ") + std::to_string(sub));
      }
    }
    ::mkdir((root_ + "/Application 0/TALVEN").c_str(), 0700);
    // The one directory with the exact name holds only a file whose name goes on after ".json", so
    // a search must compare the whole name. Neither is included in the printed counts.
    writeText(root_ + "/Application 0/TALVEN/system_proxy.json.bak", "{}");
    std::cerr << "generated " << directories << " directories and " << directories * filesPerDirectory
              << " files in " << root_ << "\n";
  }
  const std::string& root() const { return root_; }

 private:
  talven::testing::TemporaryDirectory directory_;
  const std::string& root_ = directory_.path();
};

SearchTree& searchTree() {
  static SearchTree tree;
  return tree;
}

void BM_DeepSearchForSnapshot(benchmark::State& state) {
  const auto& tree = searchTree();
  ::setenv("XDG_DATA_HOME", tree.root().c_str(), 1);
  // The search takes no path, so the tree reaches it through XDG_DATA_HOME, which stays set for
  // the rest of the process.
  for (auto _ : state) {
    const auto found = talven::proxy::findProxyStateFile();
    // A hit would mean that the search could stop early, and its time would no longer stand for
    // the whole tree.
    if (found) state.SkipWithError("the tree holds no snapshot");
    benchmark::DoNotOptimize(found);
  }
}

void BM_FindSamePath(benchmark::State& state) {
  const auto& tree = searchTree();
  for (auto _ : state) {
    Process find;
    find.setExecutablePath("/usr/bin/find");
    // In -path the star also matches slashes, so the pattern applies at any depth. With no match,
    // -quit never fires and find walks the whole tree.
    find.setArguments({tree.root(), "-path", "*/TALVEN/system_proxy.json", "-print", "-quit"});
    // Nothing is paused here: the pipe, the launch and the wait all count towards find's time.
    const auto created = Pipe::create();
    if (!created) {
      state.SkipWithError("no pipe for find's output");
      // SkipWithError does not leave a range-for loop by itself, and the empty result must not be
      // dereferenced below.
      break;
    }
    const auto& output = *created;
    find.setStandardOutput(output);
    if (find.launch()) state.SkipWithError("find could not be started");
    output->closeWritingEnd();
    find.waitUntilExit();
  }
}

// Wall time is needed because much of the work happens in child processes, whose CPU time is not
// part of this process's own.
BENCHMARK(BM_RestoreSixteenServices)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_SpawnAndWaitSameCommandLines)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_DeepSearchForSnapshot)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_FindSamePath)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// Keeps each benchmark's wall time per iteration, over all its repetitions,
// for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      // Aggregate rows such as mean and median are passed over, since they would count the same
      // iterations again.
      if (run.run_type != Run::RT_Iteration || run.iterations <= 0 || run.error_occurred) continue;
      auto& total = totals_[run.run_name.function_name];
      // The accumulated time is the run's total in seconds, so longer runs weigh more: 3.0 s over
      // 10 iterations and 3.3 s over 11 give 6.3 / 21 = 0.3 s.
      total.first += run.real_accumulated_time;
      total.second += static_cast<double>(run.iterations);
    }
  }

  // Empty when the benchmark was filtered out or had only failed runs.
  std::optional<double> secondsPerIteration(const std::string& name) const {
    const auto total = totals_.find(name);
    if (total == totals_.end() || total->second.second <= 0) return std::nullopt;
    return total->second.first / total->second.second;
  }

 private:
  std::map<std::string, std::pair<double, double>> totals_;  // seconds, iterations
};

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags out of argv, so it has to come before the run.
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto line = [&](const char* figure, const std::string& name, const char* baseline,
                        const std::string& baselineName, const char* goal) {
    const auto measured = reporter.secondsPerIteration(name);
    const auto base = reporter.secondsPerIteration(baselineName);
    // A ratio needs both sides, so a filter that leaves out either benchmark drops the line.
    if (!measured || !base || *base <= 0) return;
    // Seconds become milliseconds: 0.12 s beside 0.15 s prints 120.00 ms, 150.00 ms and ratio
    // 0.80. The goal is only printed as text; missing it does not change the exit status.
    std::printf("%-44s %9.2f ms   %-36s %9.2f ms   ratio %.2f%s\n", figure, *measured * 1e3, baseline,
                *base * 1e3, *measured / *base, goal);
  };
  std::printf("\n");
  // The names must equal the registered function names exactly, or the lookup finds nothing and no
  // line appears.
  line("restore of 16 services through the stand-in", "BM_RestoreSixteenServices",
       "bare spawn-and-wait of its command lines", "BM_SpawnAndWaitSameCommandLines", "");
  line("deep search of 200,000 files", "BM_DeepSearchForSnapshot",
       "find on the same tree", "BM_FindSamePath", "   (goal: at most 0.80)");
  benchmark::Shutdown();
  return 0;
}
