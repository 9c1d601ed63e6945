// The user's life with TALVEN as a sequence of runs: hosts started on one
// desktop or another, the interface pointing the system proxy at our
// listener, the user changing their own settings, hosts quitting or killed in
// the middle of a quit or of a tool run. Real hosts (talven-host-desktop),
// the real desktop tool over GNOME's settings in dconf on a private session
// bus and KDE's kioslaverc, the stand-in core. After every step no snapshot
// may be gone while any store points at our listener; once the life ends
// (the running host quits, then one start and quit on GNOME and one on KDE)
// with nothing of ours left, every store holds exactly the user's latest own
// settings and the tool keeps no memory of either store.
//
// Random sequences are drawn from seeds; a failing one is printed, shrunk to
// the fewest steps that still fail. The regressions below are such shrunk
// sequences. `--sequences N --seed S` (or scripts/sequence-test) runs more.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/pid_record.h"
#include "lifecycle/failure_alerts.h"
#include "platform/file_system.h"
#include "proxy/proxy_command_runner.h"
#include "tests/lifecycle/user_life_steps.h"
#include "tests/support/child_process.h"
#include "tests/support/gnome_settings.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/kde_settings.h"
#include "tests/support/test_support.h"

namespace talven::lifecycle {
namespace {

using nlohmann::json;
using Settings = std::map<std::string, std::string>;

constexpr char kOwnedHost[] = "127.0.0.1";
constexpr int kOwnedPort = 7890;
constexpr char kKdeGroup[] = "[Proxy Settings]";

// The random sequences are split into this many tests, so that ctest runs
// them side by side; a longer run may play every seed in the first.
constexpr int kBatches = 4;

// How many random sequences the bounded run plays, from which seed, and how
// many runs a shrink may take; the command line can change each.
struct SequenceOptions {
#ifdef __SANITIZE_THREAD__
  // A host under ThreadSanitizer takes seconds to start and quit.
  int sequences = 12;
#else
  int sequences = 40;
#endif
  std::uint64_t seed = 20270103;
  int shrinkRuns = 24;
  // Prints each step as it is played, and where a crash struck.
  bool trace = false;
  int batches = kBatches;
  DrawOptions draw{.minimumSteps = 6, .maximumSteps = 12, .maximumCrashEvent = 40};
};
SequenceOptions options;

// ---- the user's own setups ----

// GNOME: the whole of /system/proxy/ as the user sets it (dconf's dump
// format), or, for credentials, the few keys they change.
std::string gnomeSetup(UserChange change, int variant) {
  switch (change) {
    case UserChange::manual: {
      const char* setups[] = {
          "[/]\nignore-hosts=['localhost']\nmode='manual'\n\n[http]\nhost='proxy.corp'\nport=3128\n\n"
          "[https]\nhost='proxy.corp'\nport=3128\n",
          "[/]\nmode='manual'\n\n[http]\nauthentication-password='s3cret'\nauthentication-user='alice'\n"
          "host='proxy.new'\nport=8080\nuse-authentication=true\n",
          "[/]\nmode='manual'\n\n[http]\nhost='10.0.0.9'\nport=3128\n\n[https]\nhost='10.0.0.9'\nport=3129\n\n"
          "[socks]\nhost='socks.lan'\nport=1080\n",
          "[/]\nmode='manual'\n\n[socks]\nhost='socks.lan'\nport=1080\n",
      };
      return setups[variant];
    }
    case UserChange::automatic:
      return "[/]\nautoconfig-url='http://wpad.example/proxy" + std::to_string(variant) + ".pac'\nmode='auto'\n" +
             (variant % 2 == 1 ? "\n[http]\nhost='old.example'\nport=3128\n" : "");
    case UserChange::off:
      return std::string("[/]\n") + (variant % 2 == 1 ? "ignore-hosts=['localhost', '10.0.0.0/8']\n" : "") +
             "mode='none'\n" + (variant >= 2 ? "\n[http]\nhost='old.example'\nport=3128\n" : "");
    case UserChange::credentials:
      return "[http]\nauthentication-password='pw" + std::to_string(variant) + "'\nauthentication-user='user" +
             std::to_string(variant) + "'\nuse-authentication=true\n";
  }
  return "";
}

// KDE: the whole of "Proxy Settings" as the user sets it, or, for
// credentials, the exception list (kioslaverc holds no credentials).
Settings kdeSetup(UserChange change, int variant) {
  switch (change) {
    case UserChange::manual: {
      const Settings setups[] = {
          {{"ProxyType", "1"},
           {"httpProxy", "http://proxy.corp 3128"},
           {"httpsProxy", "http://proxy.corp 3128"},
           {"NoProxyFor", "localhost"}},
          {{"ProxyType", "1"}, {"httpProxy", "http://proxy.new 8080"}},
          {{"ProxyType", "1"},
           {"httpProxy", "http://10.0.0.9 3128"},
           {"httpsProxy", "http://10.0.0.9 3129"},
           {"socksProxy", "socks://socks.lan 1080"}},
          {{"ProxyType", "1"},
           {"socksProxy", "socks://socks.lan 1080"},
           {"NoProxyFor", "intranet.example"},
           {"ReversedException", "true"}},
      };
      return setups[variant];
    }
    case UserChange::automatic: {
      Settings setup{{"ProxyType", "2"},
                     {"Proxy Config Script", "http://wpad.example/proxy" + std::to_string(variant) + ".pac"}};
      if (variant % 2 == 1) setup["httpProxy"] = "http://old.example 3128";
      return setup;
    }
    case UserChange::off: {
      Settings setup{{"ProxyType", "0"}};
      if (variant >= 2) setup["httpProxy"] = "http://old.example 3128";
      return setup;
    }
    case UserChange::credentials:
      return {{"NoProxyFor", "intranet" + std::to_string(variant) + ".example"}, {"ReversedException", "true"}};
  }
  return {};
}

// ---- reading the stores ----

// `dconf dump` text as "child/key" (or "key" at the root) to value.
Settings parseDconfDump(const std::string& text) {
  Settings settings;
  std::string prefix;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      const std::string section = line.substr(1, line.size() - 2);
      prefix = section == "/" ? "" : section + "/";
    } else if (const auto equals = line.find('='); equals != std::string::npos) {
      settings[prefix + line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return settings;
}

// The user's kioslaverc's "Proxy Settings" group, key to value.
Settings kdeGroupIn(const std::string& text) {
  Settings settings;
  bool inGroup = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      inGroup = line == kKdeGroup;
    } else if (const auto equals = line.find('='); inGroup && equals != std::string::npos) {
      settings[line.substr(0, equals)] = line.substr(equals + 1);
    }
  }
  return settings;
}

std::string kdeFileText(const Settings& group) {
  std::string text = std::string(kKdeGroup) + "\n";
  for (const auto& [key, value] : group) text += key + "=" + value + "\n";
  return text;
}

std::string settingsText(const Settings& settings) {
  std::string text;
  for (const auto& [key, value] : settings) text += "    " + key + "=" + value + "\n";
  return text.empty() ? "    (nothing set)\n" : text;
}

std::string valueOr(const Settings& settings, const std::string& key, const std::string& fallback) {
  const auto found = settings.find(key);
  return found != settings.end() ? found->second : fallback;
}

bool gnomePointsAtUs(const Settings& settings) {
  if (valueOr(settings, "mode", "'none'") != "'manual'") return false;
  for (const char* child : {"http", "https", "socks"}) {
    const std::string prefix = std::string(child) + "/";
    if (valueOr(settings, prefix + "host", "''") == "'" + std::string(kOwnedHost) + "'" &&
        valueOr(settings, prefix + "port", "0") == std::to_string(kOwnedPort)) {
      return true;
    }
  }
  return false;
}

// KDE's entry "scheme://host port" (or host:port) names our listener.
bool kdeEntryIsOurs(std::string entry) {
  if (const auto scheme = entry.find("://"); scheme != std::string::npos) entry = entry.substr(scheme + 3);
  auto separator = entry.find(' ');
  if (separator == std::string::npos) separator = entry.rfind(':');
  if (separator == std::string::npos) return false;
  return entry.substr(0, separator) == kOwnedHost && entry.substr(separator + 1) == std::to_string(kOwnedPort);
}

bool kdePointsAtUs(const Settings& settings) {
  if (valueOr(settings, "ProxyType", "0") != "1") return false;
  for (const char* key : {"httpProxy", "httpsProxy", "socksProxy"}) {
    if (settings.contains(key) && kdeEntryIsOurs(settings.at(key))) return true;
  }
  return false;
}

std::optional<std::string> desktopVariable(Desktop desktop) {
  switch (desktop) {
    case Desktop::gnome:
      return "GNOME";
    case Desktop::kde:
      return "KDE";
    case Desktop::cinnamon:
      return "X-Cinnamon";
    case Desktop::xfce:
      return "XFCE";
    case Desktop::none:
      return std::nullopt;
  }
  return std::nullopt;
}

// ---- the crash injector's directory ----

// Arms and reads tests/support/tool_crash_injector.cc through its files.
class ToolCrash {
 public:
  explicit ToolCrash(std::string directory) : directory_(std::move(directory)) {
    std::filesystem::create_directories(directory_);
  }
  const std::string& directory() const { return directory_; }
  // The `event`-th event from now kills the tool and `victim` (a process id,
  // or "parent": the host that runs the tool).
  void arm(int event, const std::string& victim) {
    disarm();
    testing::writeFile(file("count"), "0\n");
    testing::writeFile(file("victim"), victim + "\n");
    testing::writeFile(file("crash-at"), std::to_string(event) + "\n");
  }
  void disarm() {
    if (options.trace && platform::pathEntryExists(file("crash-at")) && platform::pathEntryExists(file("events"))) {
      std::cerr << testing::readFile(file("events"));
    }
    std::filesystem::remove(file("events"));
    for (const char* name : {"crash-at", "victim", "fired"}) std::filesystem::remove(file(name));
  }
  // The event it crashed at, once it has.
  std::optional<std::string> fired() const {
    if (!platform::pathEntryExists(file("fired"))) return std::nullopt;
    std::string text = testing::readFile(file("fired"));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (options.trace) std::cerr << "    crashed at event " << text << std::endl;
    return text;
  }

 private:
  std::string file(const std::string& name) const { return directory_ + "/" + name; }
  std::string directory_;
};

// The stand-in core a killed host left behind, so none outlives its life:
// the process its record names, and only while that process still runs
// `executable` (a number reused by another process is never signalled).
void stopCoreOfRecord(const std::string& recordPath, const std::string& executable) {
  if (!platform::pathEntryExists(recordPath)) return;
  const auto record = core::CorePidRecord::fromText(testing::readFile(recordPath));
  if (!record) return;
  std::error_code error;
  const auto running = std::filesystem::read_symlink("/proc/" + std::to_string(record->pid) + "/exe", error);
  if (!error && running == executable) ::kill(record->pid, SIGKILL);
}

// ---- one life ----

struct LifeFailure {
  std::string invariant;  // which promise broke: the shrink keeps to the same one
  std::string detail;
  std::string where;      // the step, or the end of the life
};

class UserLife {
 public:
  UserLife()
      : dconf_(sandbox_.root(), sandbox_.runtimeDirectory()), crash_(sandbox_.root() + "/crash") {
    sandbox_.setHostProgram("talven-host-desktop");
    std::filesystem::create_directories(sandbox_.root() + "/system");
    std::filesystem::create_directories(sandbox_.root() + "/config");
    auto environment = sandbox_.environment();
    dconf_.addEnvironment(environment);
    // No system-wide kioslaverc of the machine's reaches the sandbox.
    environment["XDG_CONFIG_DIRS"] = sandbox_.root() + "/system";
    environment["LD_PRELOAD"] = testing::builtProgram("libtalven_tool_crash_injector.so");
    environment["TALVEN_TOOL_CRASH_DIRECTORY"] = crash_.directory();
    // The injector is loaded ahead of a sanitizer's runtime, which must then
    // not insist on coming first.
    const auto sanitizer = environment.find("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] =
        (sanitizer != environment.end() && !sanitizer->second.empty() ? sanitizer->second + ":" : "") +
        "verify_asan_link_order=0";
    for (const auto& [name, value] : environment) sandbox_.setEnvironment(name, value);
    sandbox_.makeRuntimeDirectory("TALVEN", "");
  }
  ~UserLife() {
    if (sandbox_.hostIsRunning()) sandbox_.signalHostAndWait(SIGKILL, std::chrono::seconds(30));
    stopCoreOfRecord(sandbox_.dataHome() + "/TALVEN/VeyraCore.pid", sandbox_.dataHome() + "/TALVEN/VeyraCore");
  }

  // Plays the steps, then ends the life; the first promise broken, if any.
  std::optional<LifeFailure> live(const LifeSteps& steps) {
    for (std::size_t index = 0; index < steps.size(); ++index) {
      const std::string where = "step " + std::to_string(index + 1) + " (" + stepText(steps[index]) + ")";
      if (options.trace) std::cerr << "  " << where << std::endl;
      if (auto failure = play(steps[index], where)) return failure;
      if (auto failure = snapshotGoneWhileOurs(where)) return failure;
    }
    return endOfLife();
  }

  // What the host said of the proxy, for a failure's report.
  std::string hostProxyLines() const {
    std::string lines;
    std::istringstream log(sandbox_.hostLog());
    for (std::string line; std::getline(log, line);) {
      if (line.find("[AppDelegate]") != std::string::npos && line.find("roxy") != std::string::npos) {
        lines += "    " + line + "\n";
      }
    }
    return lines;
  }

 private:
  std::string snapshotPath() const { return sandbox_.dataHome() + "/TALVEN/system_proxy.json"; }
  bool snapshotExists() const { return platform::pathEntryExists(snapshotPath()); }

  Settings gnomeNow() const { return parseDconfDump(dconf_.dump()); }
  Settings kdeNow() const {
    const std::string file = testing::userKioslaverc(sandbox_.root());
    return platform::pathEntryExists(file) ? kdeGroupIn(testing::readFile(file)) : Settings{};
  }

  std::optional<LifeFailure> harness(const std::string& what, const std::string& where) const {
    return LifeFailure{"harness", what + "\n  host log:\n" + sandbox_.hostLog(), where};
  }

  std::optional<LifeFailure> play(const LifeStep& step, const std::string& where) {
    switch (step.kind) {
      case LifeStep::Kind::start:
        return start(step.desktop, step.crashAt, where);
      case LifeStep::Kind::point:
        return point(step.kinds, step.crashAt, where);
      case LifeStep::Kind::user:
        userChanges(step.store, step.change, step.variant);
        return std::nullopt;
      case LifeStep::Kind::quit:
        return quit(step.crashAt, where);
      case LifeStep::Kind::kill:
        if (sandbox_.hostIsRunning() && !sandbox_.signalHostAndWait(SIGKILL, std::chrono::seconds(30))) {
          return harness("the host did not die of SIGKILL", where);
        }
        return std::nullopt;
    }
    return std::nullopt;
  }

  std::optional<LifeFailure> start(Desktop desktop, int crashAt, const std::string& where) {
    if (sandbox_.hostIsRunning()) {
      // A second start comes forward through the first and ends; the first
      // and its interface keep the desktop they started on.
      auto environment = sandbox_.environment();
      environment.erase("XDG_CURRENT_DESKTOP");
      if (const auto name = desktopVariable(desktop)) environment["XDG_CURRENT_DESKTOP"] = *name;
      const auto secondary = testing::runCommand({testing::builtProgram("talven-host-desktop")}, &environment, std::chrono::seconds(60));
      if (secondary.exitStatus != 0) {
        return harness("a secondary start exited " + std::to_string(secondary.exitStatus) + ": " +
                           secondary.standardError,
                       where);
      }
      return std::nullopt;
    }
    if (const auto name = desktopVariable(desktop)) {
      sandbox_.setEnvironment("XDG_CURRENT_DESKTOP", *name);
    } else {
      sandbox_.unsetEnvironment("XDG_CURRENT_DESKTOP");
    }
    if (crashAt > 0) crash_.arm(crashAt, "parent");
    const bool started = sandbox_.startHost();
    const auto fired = crash_.fired();
    crash_.disarm();
    if (fired) {
      if (!sandbox_.waitForHostExit(std::chrono::seconds(30))) return harness("the host outlived the crash at " + *fired, where);
      return std::nullopt;
    }
    if (!started) return harness("the host did not start", where);
    return std::nullopt;
  }

  // A kind's query through the tool, as the snapshot keeps it.
  std::optional<json> savedKind(const std::string& service, const char* getCommand) {
    const auto query = tool({getCommand, service});
    if (query.exitStatus != 0) return std::nullopt;
    std::map<std::string, std::string> lines;
    std::istringstream text(query.standardOutput);
    for (std::string line; std::getline(text, line);) {
      const auto colon = line.find(": ");
      if (colon != std::string::npos) lines[line.substr(0, colon)] = line.substr(colon + 2);
    }
    const std::string port = lines["Port"];
    const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string::npos;
    return json{{"enabled", lines["Enabled"] == "Yes"}, {"server", lines["Server"]}, {"port", digits ? std::stoi(port) : 0}};
  }

  testing::CommandResult tool(const std::vector<std::string>& arguments) {
    std::vector<std::string> command{testing::builtProgram("talven-networksetup-desktop")};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const auto environment = sandbox_.environment();
    return testing::runCommand(command, &environment);
  }

  // What the interface does while its host runs: a core, then the snapshot
  // of every listed service's kinds as they are, then the kinds asked for
  // pointed at our listener. A snapshot left by an earlier run is the user's
  // settings from before that run, so the interface keeps it and points
  // nothing until a quit has given it back.
  std::optional<LifeFailure> point(unsigned kinds, int crashAt, const std::string& where) {
    if (!sandbox_.hostIsRunning() || snapshotExists()) return std::nullopt;
    const std::string talven = sandbox_.dataHome() + "/TALVEN";
    if (!platform::pathEntryExists(talven + "/VeyraCore.pid")) {
      const auto launched = sandbox_.talvenctl({"launch", talven});
      if (launched.exitStatus != 0) return harness("the core did not launch: " + launched.standardOutput, where);
    }
    const auto listed = sandbox_.talvenctl({"services"});
    if (listed.exitStatus != 0) return std::nullopt;
    const json services = json::parse(listed.standardOutput, nullptr, false);
    if (!services.is_object() || services.empty()) return std::nullopt;

    if (crashAt > 0) crash_.arm(crashAt, std::to_string(sandbox_.hostPid()));
    const auto finish = [&]() -> std::optional<LifeFailure> {
      const auto fired = crash_.fired();
      crash_.disarm();
      if (fired && !sandbox_.waitForHostExit(std::chrono::seconds(30))) return harness("the host outlived the crash at " + *fired, where);
      return std::nullopt;
    };
    json snapshot = {{"_ownedProxyHost", kOwnedHost}, {"_ownedProxyPort", kOwnedPort}, {"_networkServiceIDs", services}};
    for (const auto& [service, identifier] : services.items()) {
      json saved = json::object();
      for (const auto& kind : ::talven::proxy::kProxyKinds) {
        const auto value = savedKind(service, kind.getCommand);
        if (!value) return finish();  // the interface cannot save, so it points nothing
        saved[kind.key] = *value;
      }
      snapshot[service] = saved;
    }
    testing::writeFile(snapshotPath(), snapshot.dump(), 0600);
    for (const auto& [service, identifier] : services.items()) {
      for (std::size_t index = 0; index < ::talven::proxy::kProxyKinds.size(); ++index) {
        if ((kinds & (1u << index)) == 0) continue;
        const auto& kind = ::talven::proxy::kProxyKinds[index];
        if (tool({kind.setCommand, service, kOwnedHost, std::to_string(kOwnedPort)}).exitStatus != 0 ||
            tool({kind.stateCommand, service, "on"}).exitStatus != 0) {
          return finish();  // a refused change ends the interface's attempt
        }
      }
    }
    return finish();
  }

  // The user's own change, made as their settings page makes it, straight in
  // the store; what they now have is what they must have at the end.
  void userChanges(UserStore store, UserChange change, int variant) {
    const bool partial = change == UserChange::credentials;
    if (store == UserStore::gnome) {
      if (!partial) {
        const auto environment = dconf_.environment();
        testing::runCommand({"/usr/bin/dconf", "reset", "-f", "/system/proxy/"}, &environment);
      }
      const std::string setup = gnomeSetup(change, variant);
      dconf_.load(setup);
      if (!partial) gnomeExpected_.clear();
      for (const auto& [key, value] : parseDconfDump(setup)) gnomeExpected_[key] = value;
      return;
    }
    const Settings before = kdeNow();
    const Settings setup = kdeSetup(change, variant);
    Settings group = partial ? before : Settings{};
    for (auto entry = kdeMayComeBack_.begin(); entry != kdeMayComeBack_.end();) {
      const bool gone = setup.contains(entry->first) || (!partial && before.contains(entry->first));
      entry = gone ? kdeMayComeBack_.erase(entry) : std::next(entry);
    }
    if (!partial) {
      // An entry the tool deleted (turning a kind on deletes the other
      // entries and a reversed exception list) reads as absent, as an entry
      // the user's new setup leaves out does: the tool cannot tell them
      // apart, and gives back what it deleted. So such an entry may come
      // back with the user's earlier value, and only with it.
      for (const auto& [key, value] : kdeExpected_) {
        if (!setup.contains(key) && !before.contains(key)) kdeMayComeBack_[key] = value;
      }
      kdeExpected_.clear();
    }
    for (const auto& [key, value] : setup) {
      group[key] = value;
      kdeExpected_[key] = value;
    }
    testing::writeFile(testing::userKioslaverc(sandbox_.root()), kdeFileText(group), 0600);
  }

  std::size_t refusals() const {
    const std::string log = sandbox_.hostLog();
    std::size_t count = 0;
    for (const char* message : {kProxyRestoreFailureMessage, kCoreStopFailureMessage}) {
      for (auto at = log.find(message); at != std::string::npos; at = log.find(message, at + 1)) ++count;
    }
    return count;
  }

  std::optional<LifeFailure> quit(int crashAt, const std::string& where) {
    if (!sandbox_.hostIsRunning()) return std::nullopt;
    if (crashAt > 0) crash_.arm(crashAt, "parent");
    const std::size_t refusedBefore = refusals();
    ::kill(sandbox_.hostPid(), SIGTERM);
    const bool settled =
        testing::waitUntil([&] { return !sandbox_.hostIsRunning() || refusals() > refusedBefore; }, std::chrono::seconds(120));
    crash_.disarm();
    if (!settled) return harness("the host neither quit nor refused the quit", where);
    return std::nullopt;
  }

  std::optional<LifeFailure> snapshotGoneWhileOurs(const std::string& where) {
    if (snapshotExists()) return std::nullopt;
    const Settings gnome = gnomeNow();
    const Settings kde = kdeNow();
    std::string stores;
    if (gnomePointsAtUs(gnome)) stores += "  GNOME's settings:\n" + settingsText(gnome);
    if (kdePointsAtUs(kde)) stores += "  kioslaverc:\n" + settingsText(kde);
    if (stores.empty()) return std::nullopt;
    return LifeFailure{"snapshot retired while a store points at our listener", stores, where};
  }

  // The running host quits, then the user starts and quits once on GNOME and
  // once on KDE: every store's host has had its recovery and its quit.
  std::optional<LifeFailure> endOfLife() {
    const auto quitOrKill = [&](const std::string& where) -> std::optional<LifeFailure> {
      if (auto failure = quit(0, where)) return failure;
      if (sandbox_.hostIsRunning()) sandbox_.signalHostAndWait(SIGKILL, std::chrono::seconds(30));
      return snapshotGoneWhileOurs(where);
    };
    if (auto failure = quitOrKill("the last quit")) return failure;
    for (const Desktop desktop : {Desktop::gnome, Desktop::kde}) {
      const std::string where = std::string("the life's end on ") + *desktopVariable(desktop);
      if (auto failure = start(desktop, 0, where)) return failure;
      if (auto failure = quitOrKill(where)) return failure;
    }
    const std::string where = "the end of the life";
    if (snapshotExists()) {
      return LifeFailure{"the snapshot outlived every quit", testing::readFile(snapshotPath()), where};
    }
    const std::pair<std::string, Settings> stores[] = {{"GNOME's settings", gnomeNow()}, {"kioslaverc", kdeNow()}};
    Settings kdeAccepted = kdeExpected_;
    for (const auto& [key, value] : kdeMayComeBack_) {
      if (valueOr(stores[1].second, key, "") == value) kdeAccepted.emplace(key, value);
    }
    const Settings* expected[] = {&gnomeExpected_, &kdeAccepted};
    for (std::size_t index = 0; index < 2; ++index) {
      const auto& [store, now] = stores[index];
      if (now == *expected[index]) continue;
      return LifeFailure{"a store does not hold the user's latest settings",
                         "  " + store + " now:\n" + settingsText(now) + "  the user's own:\n" +
                             settingsText(*expected[index]),
                         where};
    }
    // KDE's own reader agrees with the file's reading above.
    const std::string seen = testing::kdeProxySettingsSeen(sandbox_.environment());
    std::string expectedSeen;
    for (const char* key : {"ProxyType", "httpProxy", "httpsProxy", "socksProxy", "ftpProxy", "NoProxyFor",
                            "Proxy Config Script", "ReversedException"}) {
      expectedSeen += std::string(key) + "=" + valueOr(kdeAccepted, key, testing::kKdeAbsentEntry) + "\n";
    }
    if (seen != expectedSeen) {
      return LifeFailure{"a store does not hold the user's latest settings",
                         "  kreadconfig5 reads\n" + seen + "  the user's own:\n" + expectedSeen, where};
    }
    // Nor anything else of the memory's: a half-retired one is one left behind.
    // The lock its runs take turns on holds nothing and stays.
    const std::string memories = platform::parentDirectory(testing::gnomeRestoreMemory(sandbox_.root()));
    if (platform::pathEntryExists(memories)) {
      for (const auto& entry : std::filesystem::directory_iterator(memories)) {
        if (entry.path().filename() == "runs.lock" && entry.is_regular_file() && entry.file_size() == 0) continue;
        const std::string path = entry.path().string();
        const std::string text = entry.is_regular_file() ? testing::readFile(path) : "(not a regular file)";
        return LifeFailure{"a restore memory outlived the life", "  " + path + ": " + text, where};
      }
    }
    return std::nullopt;
  }

  testing::HostSandbox sandbox_;
  testing::DconfSession dconf_;
  ToolCrash crash_;
  Settings gnomeExpected_;
  Settings kdeExpected_;
  // Entries of the user's earlier KDE setups the tool had deleted when the
  // user's latest setup left them out, with the user's earlier value.
  Settings kdeMayComeBack_;
};

struct Outcome {
  std::optional<LifeFailure> failure;
  std::string hostLines;
};

Outcome liveOnce(const LifeSteps& steps) {
  UserLife life;
  Outcome outcome{life.live(steps), ""};
  if (outcome.failure) outcome.hostLines = life.hostProxyLines();
  return outcome;
}

std::string report(const LifeSteps& steps, const Outcome& outcome) {
  const LifeFailure& failure = *outcome.failure;
  return "  " + failure.invariant + ", at " + failure.where + ":\n" + failure.detail + "\n  sequence: " +
         stepsText(steps) + "\n  the host said:\n" + outcome.hostLines;
}

// Plays `steps`; on a failure, shrinks them to the fewest steps that break
// the same promise and returns the report of both.
std::optional<std::string> liveAndShrink(const LifeSteps& steps) {
  const Outcome first = liveOnce(steps);
  if (!first.failure) return std::nullopt;
  if (first.failure->invariant == "harness") return "the harness failed:\n" + report(steps, first);
  const std::string invariant = first.failure->invariant;
  int runs = 0;
  const LifeSteps shrunk = shrinkSteps(
      steps,
      [&](const LifeSteps& candidate) {
        ++runs;
        const Outcome outcome = liveOnce(candidate);
        return outcome.failure && outcome.failure->invariant == invariant;
      },
      options.shrinkRuns);
  const Outcome last = liveOnce(shrunk);
  std::string text = "as drawn:\n" + report(steps, first);
  if (last.failure) {
    text += "\nshrunk to " + std::to_string(shrunk.size()) + " steps in " + std::to_string(runs) + " runs:\n" +
            report(shrunk, last) + "\n  as a regression: \"" + stepsText(shrunk) + "\"\n";
  }
  return text;
}

// Each batch plays its share of the seeds: seed + batch, then every
// `batches` seeds on.
class RandomLifeTest : public ::testing::TestWithParam<int> {};

TEST_P(RandomLifeTest, EverySequenceKeepsTheUsersSettings) {
  int played = 0;
  for (int index = GetParam(); GetParam() < options.batches && index < options.sequences;
       index += options.batches) {
    const std::uint64_t seed = options.seed + static_cast<std::uint64_t>(index);
    const LifeSteps steps = drawSteps(seed, options.draw);
    ++played;
    if (const auto failure = liveAndShrink(steps)) ADD_FAILURE() << "seed " << seed << " " << *failure;
  }
  std::cout << "played " << played << " sequences from seed " << options.seed << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Batches, RandomLifeTest, ::testing::Range(0, kBatches));

// Sequences that broke a promise, shrunk, each under the fault it found,
// and two that hold it as a control. (What XDG_CURRENT_DESKTOP names decides
// which stores the tool lists; "crash@N" counts the tool's runs and careful
// steps from the step's start: tests/support/tool_crash_injector.cc.)
struct Regression {
  const char* name;
  const char* steps;
};
const Regression kRegressions[] = {
    // A start on another desktop (or none) finds the saved service missing
    // and nothing of ours in what it lists, and retires the snapshot while
    // the first desktop's store still points at our listener.
    {"GnomeSnapshotRetiredByAStartWithoutADesktop", "start GNOME; point web+secureWeb+socks; kill; start none"},
    {"GnomeSnapshotRetiredByAnXfceStart", "start GNOME; point web; kill; start XFCE"},
    {"CinnamonSnapshotRetiredByAnXfceStart", "start X-Cinnamon; point secureWeb+socks; kill; start XFCE"},
    {"GnomeSnapshotRetiredByAKdeStart", "start GNOME; point web; kill; start KDE"},
    {"KdeSnapshotRetiredByAGnomeStart", "start KDE; point web+secureWeb+socks; kill; start GNOME"},
    {"HostKilledInTheInterfacesToolRunThenAStartWithoutADesktop",
     "start GNOME; point web+secureWeb+socks crash@18; start none"},
    {"HostKilledInItsQuitThenAnXfceStart", "start GNOME; point web+secureWeb+socks; quit crash@5; start XFCE"},
    // The user takes the store over while it is ours; the quit finds nothing
    // of ours and runs no change, so the memory outlives its run.
    {"GnomeMemoryOutlivesTheUsersAutomaticSetup", "start GNOME; point web; user gnome automatic 0"},
    {"GnomeMemoryOutlivesTheUserTurningTheProxyOff", "start GNOME; point web; user gnome off 2"},
    {"KdeMemoryOutlivesTheUserTurningTheProxyOff", "start KDE; point web+secureWeb; user kde off 0"},
    {"KdeMemoryOutlivesTheUsersManualSetup", "start KDE; point secureWeb+socks; user kde manual 1"},
    // That memory, taken for the user's originals in a later run, overwrites
    // the user's newer settings at that run's quit.
    {"GnomeStaleMemoryTurnsTheUsersAuthenticationOff",
     "start GNOME; point web; user gnome automatic 0; quit; user gnome manual 1; start GNOME; point web; quit"},
    {"KdeStaleMemoryDeletesTheUsersProxyTypeAndException",
     "start KDE; point web; user kde off 0; quit; user kde manual 3; start KDE; point web; quit"},
    {"KdeStaleMemoryFromACrashDeletesTheUsersProxyType",
     "start KDE; point secureWeb crash@13; user kde manual 1; start KDE; point socks"},
    // Crashes inside a run: after the memory's publication, before the
    // store's write; between the interface's address and its turning on;
    // between the restore's write and the memory's retirement; inside the
    // retirement (the memory is left under its aside name).
    {"GnomeCrashBeforeTheStoreWriteLeavesTheMemory", "start GNOME; point web crash@6"},
    {"KdeCrashBeforeTheStoreWriteLeavesTheMemory", "start KDE; point web crash@6"},
    {"GnomeHostKilledBeforeTurningAKindOnLeavesOurAddress", "start GNOME; point socks crash@9"},
    {"KdeHostKilledBeforeTurningAKindOnLeavesOurAddress", "user kde off 3; start KDE; point secureWeb+socks crash@14"},
    {"GnomeHostKilledBetweenTheRestoresCommandsTurnsTheUsersAuthenticationOff",
     "user gnome manual 0; start GNOME; point web; quit crash@10; user gnome manual 1; start GNOME; point web; quit"},
    {"GnomeCrashBeforeTheMemorysRetirementTurnsTheUsersAuthenticationOff",
     "user gnome manual 0; start GNOME; point web; quit crash@11; user gnome manual 1; start GNOME; point web; quit"},
    {"GnomeCrashInsideTheMemorysRetirementLeavesItAside",
     "user gnome manual 0; start GNOME; point web; quit crash@12; user gnome manual 1; start GNOME; point web; quit"},
    // The restore's own change steps over a key the user set while the
    // store was ours: setting the user's proxy back turns GNOME's
    // authentication off, and turning it on deletes KDE's exception mode,
    // which the memory then takes for its own write.
    {"GnomeAuthenticationTheUserTurnedOnWhileOursIsTurnedOff",
     "user gnome manual 2; start GNOME; point web+secureWeb+socks; user gnome credentials 1; quit"},
    {"KdeExceptionModeTheUserTurnedOnWhileOursIsDeleted",
     "user kde manual 2; start KDE; point web+secureWeb+socks; user kde credentials 0; quit"},
    // On KDE, with kioslaverc given back (the user took the kind over) and
    // GNOME's settings still ours, the host's restore of the kind reached
    // kioslaverc too: turning it off deleted the user's own proxy there, and
    // setting and turning it on replaced the user's automatic setup (and
    // left kioslaverc's addresses in GNOME's settings).
    {"KdeRestoreOfGnomesSettingsDeletesTheUsersOwnProxy", "start KDE; point web; user kde manual 1"},
    {"KdeRestoreOfGnomesSettingsDeletesTheUsersOwnProxies", "start KDE; point web+socks; user kde manual 2"},
    {"KdeRestoreOfGnomesSettingsReplacesTheUsersAutomaticSetup",
     "user kde manual 2; start KDE; point web+socks; user kde automatic 1"},
    // Giving a store back kept the tool's manual mode for an address the
    // user had kept unused (switched off, or in automatic mode), or for the
    // tool's own address a crash had left in use.
    {"GnomeManualModeKeptForTheUsersUnusedProxy", "user gnome off 3; start GNOME; point socks"},
    {"GnomeManualModeKeptOverTheUsersAutomaticSetup", "user gnome automatic 1; start X-Cinnamon; point socks"},
    {"GnomeFollowingKdeKeepsManualModeForTheUsersUnusedProxy", "user gnome off 2; start KDE; point secureWeb+socks"},
    {"GnomeManualModeKeptForAnAddressACrashLeftInUse", "start GNOME; point secureWeb+socks crash@23"},
    {"KdeManualTypeKeptForAnAddressACrashLeftInUse", "start KDE; point web+secureWeb crash@37"},
    // An entry the tool deleted reads as absent, as one the user's new
    // setup leaves out: the user's earlier value may come back, and nothing
    // else may change.
    {"KdeExceptionModeTheToolDeletedAndTheUsersNewSetupLeavesOut",
     "user kde credentials 0; start KDE; point web; user kde off 0"},
    {"KdeUnusedProxyTheToolDeletedAndTheUsersNewSetupLeavesOut",
     "start KDE; user kde off 2; point secureWeb+socks; user kde off 0"},
    // A run killed after noting the restore's address in the memory but
    // before writing it: the memory's only entry no longer held, so the
    // memory was retired while the kind still pointed at our listener, and
    // a later start on GNOME retired the snapshot too.
    {"KdeMemoryRetiredWhileOursAfterACrashBeforeTheRestoresWrite",
     "user kde manual 0; start KDE; point web; quit crash@5"},
    // The restore's address of the user's KDE proxy went to GNOME's
    // settings too, and turned off the authentication the user had turned
    // on there while they were ours.
    {"GnomeAuthenticationTheUserTurnedOnWhileFollowingKde",
     "user kde manual 0; start KDE; point web; user gnome credentials 1"},
    // The quit's first run on KDE's service gave kioslaverc back and was
    // killed after publishing GNOME's memory, before GNOME's settings were
    // written: the memory named the value about to be written, so every
    // later run took the store, still at our listener, for the user's.
    {"GnomeMemoryAheadOfItsWriteTakesOurListenerForTheUsers", "start KDE; point web+secureWeb; quit crash@13"},
    // The same run killed once each store's write has landed and before its
    // memory forgets what it said before the change.
    {"KdeStoreWrittenWithItsChangeStillInFlight", "start KDE; point web+secureWeb; quit crash@7"},
    {"GnomeStoreWrittenWithItsChangeStillInFlight", "start KDE; point web+secureWeb; quit crash@15"},
    // One run from start to quit on each store keeps every promise, and so
    // does a host killed and recovered by a start on the same desktop.
    {"GnomeRunFromStartToQuit", "user gnome manual 0; start GNOME; point web+secureWeb+socks; quit"},
    {"KdeRunFromStartToQuit", "user kde manual 0; start KDE; point web+secureWeb+socks; quit"},
    {"GnomeHostKilledThenRecoveredOnGnome",
     "user gnome manual 1; start GNOME; point web+secureWeb+socks; kill; start GNOME; quit"},
    {"KdeHostKilledThenRecoveredOnKde", "user kde automatic 1; start KDE; point web+socks; kill; start KDE; quit"},
    // A second start on another desktop only brings the first forward.
    {"SecondStartsOnOtherDesktopsChangeNothing",
     "user gnome manual 0; start GNOME; start XFCE; point web+secureWeb+socks; start KDE; start none; quit"},
};

void PrintTo(const Regression& regression, std::ostream* stream) { *stream << regression.name; }

class UserLifeRegressionTest : public ::testing::TestWithParam<Regression> {};

TEST_P(UserLifeRegressionTest, EndsWithTheUsersOwnSettings) {
  const auto steps = parseSteps(GetParam().steps);
  ASSERT_TRUE(steps) << GetParam().steps;
  const Outcome outcome = liveOnce(*steps);
  EXPECT_FALSE(outcome.failure) << (outcome.failure ? report(*steps, outcome) : "");
}

INSTANTIATE_TEST_SUITE_P(Regressions, UserLifeRegressionTest, ::testing::ValuesIn(kRegressions),
                         [](const auto& info) { return std::string(info.param.name); });

// The text form is what a failure prints and the table above holds.
TEST(UserLifeStepsTest, EveryDrawnSequenceReadsBackFromItsText) {
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    const LifeSteps steps = drawSteps(seed, options.draw);
    const auto read = parseSteps(stepsText(steps));
    ASSERT_TRUE(read) << stepsText(steps);
    EXPECT_EQ(*read, steps) << stepsText(steps);
  }
  EXPECT_FALSE(parseSteps("start Windows"));
  EXPECT_FALSE(parseSteps("point"));
  EXPECT_FALSE(parseSteps("quit crash@0"));
  EXPECT_FALSE(parseSteps("user gnome manual 9"));
}

// Shrinking keeps only what the failure needs, in order.
TEST(UserLifeStepsTest, ShrinkingKeepsTheFewestStepsThatStillFail) {
  const LifeSteps drawn = *parseSteps(
      "user gnome manual 0; start KDE; point web; kill; start GNOME crash@3; user kde off 1; start XFCE; quit; kill");
  // Fails while a KDE start comes before an XFCE one, whatever lies around them.
  const auto fails = [](const LifeSteps& steps) {
    bool kde = false;
    for (const auto& step : steps) {
      if (step.kind != LifeStep::Kind::start) continue;
      if (step.desktop == Desktop::kde) kde = true;
      if (step.desktop == Desktop::xfce && kde) return true;
    }
    return false;
  };
  EXPECT_EQ(stepsText(shrinkSteps(drawn, fails, 100)), "start KDE; start XFCE");
}


// A record left behind is followed only to the sandbox's own core.
TEST(UserLifeCleanUpTest, ALeftRecordStopsOnlyTheProcessRunningTheSandboxsCore) {
  const testing::TemporaryDirectory directory;
  testing::ChildOptions options;
  options.executable = "/bin/sleep";
  options.arguments = {"600"};
  testing::ChildProcess child(options);
  ASSERT_TRUE(testing::waitUntil([&] {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe", error) != "";
  }));
  const std::string running = std::filesystem::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe").string();
  testing::writeFile(directory.file("VeyraCore.pid"), core::CorePidRecord(child.pid(), 1, 0).serialized());
  stopCoreOfRecord(directory.file("VeyraCore.pid"), directory.file("VeyraCore"));
  // A SIGKILL is pending from the moment kill() returns, until the process is gone.
  const auto sigkillSentOrGone = [&] {
    std::istringstream status(testing::readFile("/proc/" + std::to_string(child.pid()) + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("State:") && line.find("Z") != std::string::npos) return true;
      if ((line.starts_with("SigPnd:") || line.starts_with("ShdPnd:")) &&
          (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGKILL - 1))) != 0) {
        return true;
      }
    }
    return false;
  };
  EXPECT_FALSE(sigkillSentOrGone()) << "another program under the record's number is left alone";
  stopCoreOfRecord(directory.file("VeyraCore.pid"), running);
  EXPECT_TRUE(child.waitForExit(std::chrono::seconds(30))) << "the program the record names is stopped";
}

}  // namespace
}  // namespace talven::lifecycle

// The options of a longer run, taken off the command line before GoogleTest
// reads the rest: --sequences N, --seed S, --steps MAX, --shrink-runs N,
// --batches N (the batches that share the seeds), --trace.
int main(int argc, char** argv) {
  using talven::lifecycle::options;
  std::vector<char*> rest{argv[0]};
  for (int index = 1; index < argc; ++index) {
    const std::string argument = argv[index];
    const bool hasValue = index + 1 < argc;
    if (argument == "--sequences" && hasValue) {
      options.sequences = std::atoi(argv[++index]);
    } else if (argument == "--seed" && hasValue) {
      options.seed = std::strtoull(argv[++index], nullptr, 10);
    } else if (argument == "--steps" && hasValue) {
      options.draw.maximumSteps = std::max(options.draw.minimumSteps, std::atoi(argv[++index]));
    } else if (argument == "--batches" && hasValue) {
      options.batches = std::max(1, std::atoi(argv[++index]));
    } else if (argument == "--trace") {
      options.trace = true;
    } else if (argument == "--shrink-runs" && hasValue) {
      options.shrinkRuns = std::atoi(argv[++index]);
    } else {
      rest.push_back(argv[index]);
    }
  }
  int restCount = static_cast<int>(rest.size());
  rest.push_back(nullptr);  // argv's own end, which GoogleTest moves with the rest
  ::testing::InitGoogleTest(&restCount, rest.data());
  return RUN_ALL_TESTS();
}
