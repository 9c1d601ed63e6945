// talven-networksetup: answers the network settings tool's command lines from
// a JSON state file, so that tests can run real processes against it. The
// state file and its fault switches are described in README.md beside it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/support/write_all.h"

namespace {

using nlohmann::json;

constexpr int kUsageError = 1;
constexpr int kStateError = 2;
constexpr int kUnknownService = 4;


// One supported verb. The kind fixes how many arguments run expects and which branch handles them;
// proxyKey names the object inside a service that the verb reads or changes.
struct VerbShape {
  const char* verb;
  const char* proxyKey;  // null for the listings
  enum { listing, query, address, state } kind;
};

// The verb must match a row exactly. Another proxy verb of the query, address or state kind needs
// only a row here, since run works from the kind and key.
constexpr VerbShape kVerbs[] = {
    {"-listallnetworkservices", nullptr, VerbShape::listing},
    {"-listnetworkserviceids", nullptr, VerbShape::listing},
    {"-getwebproxy", "web", VerbShape::query},
    {"-getsecurewebproxy", "secureWeb", VerbShape::query},
    {"-getsocksfirewallproxy", "socks", VerbShape::query},
    {"-setwebproxy", "web", VerbShape::address},
    {"-setsecurewebproxy", "secureWeb", VerbShape::address},
    {"-setsocksfirewallproxy", "socks", VerbShape::address},
    {"-setwebproxystate", "web", VerbShape::state},
    {"-setsecurewebproxystate", "secureWeb", VerbShape::state},
    {"-setsocksfirewallproxystate", "socks", VerbShape::state},
};

// Exits without unwinding the caller, so destructors of its local objects do not run; anything
// that must be cleaned up, such as a temporary file, has to be removed before the call.
[[noreturn]] void fail(int status, const std::string& message) {
  std::cerr << "talven-networksetup: " << message << std::endl;
  std::exit(status);
}

using talven::tools::writeAll;

// "state.json" gives ".", "/state.json" gives "/", and "/tmp/a/state.json" gives "/tmp/a".
std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Temporary file in the same directory, fsync, rename, then fsync the
// directory: a reader sees the old state or the new one, never a mix.
void saveState(const std::string& path, const json& state) {
  const std::string text = state.dump(2) + "\n";
  const auto slash = path.find_last_of('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string directory = directoryOf(path);
  // It must lie in the target's directory because rename cannot cross file systems. The process
  // number keeps commands that run at the same time from sharing a temporary file.
  const std::string temporary = directory + "/." + base + ".tmp." + std::to_string(::getpid());
  // With O_EXCL a leftover file of the same name makes the command fail rather than be
  // overwritten.
  const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor < 0) fail(kStateError, "cannot create " + temporary + ": " + std::strerror(errno));
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  const bool written = writeAll(descriptor, text.data(), text.size()) && ::fsync(descriptor) == 0;
  ::close(descriptor);
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    fail(kStateError, "cannot write " + path);
  }
  // The new state is already in place by now, so a failure to open or sync the directory is not
  // reported.
  const int directoryDescriptor = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directoryDescriptor >= 0) {
    ::fsync(directoryDescriptor);
    ::close(directoryDescriptor);
  }
}

json loadState(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) fail(kStateError, "cannot read state file " + path);
  std::stringstream contents;
  contents << stream.rdbuf();
  // With exceptions turned off, malformed text yields a discarded value, which is not an object,
  // so the check below catches both bad syntax and a wrong top-level type.
  json state = json::parse(contents.str(), nullptr, false);
  if (!state.is_object()) fail(kStateError, "state file " + path + " does not hold a JSON object");
  return state;
}

// --- Journal -------------------------------------------------------------------

std::string journalPath(const json& state) {
  // The state file's own entry wins over the environment variable. An empty result means that no
  // journal is kept.
  const auto configured = state.find("journal");
  if (configured != state.end() && configured->is_string()) return configured->get<std::string>();
  const char* fromEnvironment = std::getenv("TALVEN_NETWORKSETUP_JOURNAL");
  return fromEnvironment != nullptr ? fromEnvironment : "";
}

// O_APPEND puts each write at the current end of the file, so commands sharing a journal do not
// overwrite each other. The replace handler matters for arguments that are not valid UTF-8, on
// which dump would otherwise throw.
void appendJournalLine(const std::string& path, const json& line) {
  if (path.empty()) return;
  const std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (descriptor < 0) fail(kStateError, "cannot open journal " + path);
  writeAll(descriptor, text.data(), text.size());
  ::close(descriptor);
}

// Written from the SIGTERM handler of a hanging command, so prepared beforehand.
int gTerminationJournal = -1;
std::string gTerminationLine;

// Uses _exit because std::exit is not safe in a signal handler. The status is 128 + 15 = 143, the
// shell's convention for a process ended by SIGTERM.
extern "C" void recordTermination(int) {
  if (gTerminationJournal >= 0) writeAll(gTerminationJournal, gTerminationLine.data(), gTerminationLine.size());
  ::_exit(128 + SIGTERM);
}

extern "C" void recordIgnoredTermination(int) {
  if (gTerminationJournal >= 0) writeAll(gTerminationJournal, gTerminationLine.data(), gTerminationLine.size());
}

void sleepFor(double seconds) {
  timespec remaining{static_cast<time_t>(seconds),
                     static_cast<long>((seconds - static_cast<double>(static_cast<time_t>(seconds))) * 1e9)};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// With `ignoreTerm`, SIGTERM is recorded and ignored, and the journal says
// so once the handler is in place, so only SIGKILL ends the command.
void hang(const std::string& journal, double seconds, bool ignoreTerm) {
  if (!journal.empty()) {
    gTerminationJournal = ::open(journal.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    json line{{"pid", ::getpid()}, {"signal", "SIGTERM"}};
    if (ignoreTerm) line["ignored"] = true;
    gTerminationLine = line.dump() + "\n";
  }
  struct sigaction action {};
  action.sa_handler = ignoreTerm ? recordIgnoredTermination : recordTermination;
  ::sigaction(SIGTERM, &action, nullptr);
  if (ignoreTerm) appendJournalLine(journal, json{{"pid", ::getpid()}, {"ignoringSigterm", true}});
  sleepFor(seconds);
}

// Starts a child that keeps standard output and error open and waits
// `seconds` (ignoring SIGTERM with `ignoreTerm`), and journals its pid once
// it is ready; the command then carries on.
void leaveChild(const std::string& journal, double seconds, bool ignoreTerm) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) fail(kStateError, "cannot make a pipe");
  const pid_t child = ::fork();
  if (child < 0) fail(kStateError, "cannot fork");
  if (child == 0) {
    if (ignoreTerm) ::signal(SIGTERM, SIG_IGN);
    writeAll(ready[1], "r", 1);
    sleepFor(seconds);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  while (::read(ready[0], &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  appendJournalLine(journal, json{{"pid", ::getpid()}, {"child", child}});
}

// --- Services ------------------------------------------------------------------

json* findService(json& state, const std::string& name) {
  // The result points into state itself, so changes made through it are what saveState later
  // writes. It is null when no service has that name, and the first match wins among duplicates.
  auto services = state.find("services");
  if (services == state.end() || !services->is_array()) return nullptr;
  for (auto& service : *services) {
    const auto serviceName = service.find("name");
    if (serviceName != service.end() && serviceName->is_string() && *serviceName == name) return &service;
  }
  return nullptr;
}

// Fills in missing fields so callers can read all three, and replaces a value that is not an
// object. The reference points into the service; a query adds the defaults in memory only, as it
// does not save the state.
json& proxyOf(json& service, const char* key) {
  json& proxy = service[key];
  if (!proxy.is_object()) proxy = json::object();
  if (!proxy.contains("enabled")) proxy["enabled"] = false;
  if (!proxy.contains("server")) proxy["server"] = "";
  if (!proxy.contains("port")) proxy["port"] = 0;
  return proxy;
}

std::string listing(const json& state, const std::string& verb) {
  const auto services = state.find("services");
  const json empty = json::array();
  const json& all = services != state.end() && services->is_array() ? *services : empty;
  if (verb == "-listnetworkserviceids") {
    json identities = json::array();
    for (const auto& service : all) {
      json identity = json::object();
      for (const char* key : {"name", "serviceID"}) {
        // A key the service lacks is left out of its entry rather than written as null.
        if (service.contains(key)) identity[key] = service[key];
      }
      identities.push_back(identity);
    }
    return identities.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  }
  std::string text = "An asterisk (*) denotes that a network service is disabled.\n";
  for (const auto& service : all) {
    const auto name = service.find("name");
    if (name == service.end() || !name->is_string()) continue;
    const bool enabled = service.value("enabled", true);
    // A service counts as enabled unless it says otherwise; a disabled "Wi-Fi" is listed as
    // "*Wi-Fi".
    text += (enabled ? "" : "*") + name->get<std::string>() + "\n";
  }
  return text;
}

// A field of the wrong type, such as a server that is not a string, makes get throw, and main
// reports it as a state error.
std::string query(json& service, const char* key) {
  const json& proxy = proxyOf(service, key);
  std::string text;
  text += std::string("Enabled: ") + (proxy["enabled"].get<bool>() ? "Yes" : "No") + "\n";
  text += "Server: " + proxy["server"].get<std::string>() + "\n";
  text += "Port: " + proxy["port"].dump() + "\n";
  text += "Authenticated Proxy Enabled: 0\n";
  return text;
}

// The length limit comes before stoi, so the largest number it sees is 99999 and it cannot
// overflow. "0" and "00080" pass, while "65536", "-1" and "+80" do not.
std::optional<int> portArgument(const std::string& text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  for (const char character : text) {
    if (character < '0' || character > '9') return std::nullopt;
  }
  const int port = std::stoi(text);
  if (port > 65535) return std::nullopt;
  return port;
}

// --- Faults --------------------------------------------------------------------

// The first fault whose verb (and service, when it names one) matches.
std::optional<json> matchingFault(const json& state, const std::vector<std::string>& arguments) {
  const auto faults = state.find("faults");
  if (faults == state.end() || !faults->is_array()) return std::nullopt;
  for (const auto& fault : *faults) {
    if (!fault.is_object() || fault.value("verb", "") != arguments[0]) continue;
    if (fault.contains("service")) {
      // A fault tied to a service cannot match a command that has only a verb, such as a listing.
      if (arguments.size() < 2 || fault["service"] != arguments[1]) continue;
    }
    return fault;
  }
  return std::nullopt;
}

// Each full line is 8 + 119 + 1 = 128 bytes. A shorter last piece is cut from the end of the line,
// so 300 bytes are two whole lines and the final 44 bytes of a third, and the output still ends in
// a line feed.
void writeFiller(int descriptor, std::size_t bytes) {
  const std::string line = "Filler: " + std::string(119, 'x') + "\n";  // 128 bytes a line
  while (bytes > 0) {
    const std::size_t count = std::min(bytes, line.size());
    if (!writeAll(descriptor, line.data() + (line.size() - count), count)) return;
    bytes -= count;
  }
}

}  // namespace

int run(int argc, char** argv) {
  const char* statePathValue = std::getenv("TALVEN_NETWORKSETUP_STATE");
  if (statePathValue == nullptr || statePathValue[0] == '\0') fail(kStateError, "TALVEN_NETWORKSETUP_STATE is not set");
  const std::string statePath = statePathValue;
  json state = loadState(statePath);
  const std::vector<std::string> arguments(argv + 1, argv + argc);

  const std::string journal = journalPath(state);
  appendJournalLine(journal, json{{"pid", ::getpid()}, {"arguments", arguments}});
  if (arguments.empty()) fail(kUsageError, "usage: talven-networksetup -verb [arguments]");

  const VerbShape* shape = nullptr;
  for (const auto& candidate : kVerbs) {
    if (arguments[0] == candidate.verb) shape = &candidate;
  }
  if (shape == nullptr) fail(kUsageError, arguments[0] + " is not a supported verb");

  std::string prefix;  // printed before the verb's own output
  std::optional<json> large;
  if (const auto fault = matchingFault(state, arguments)) {
    const std::string action = fault->value("action", "");
    if (action == "fail") {
      fail(fault->value("exitStatus", 1), "injected failure of " + arguments[0]);
    } else if (action == "hang") {
      hang(journal, fault->value("seconds", 3600.0), fault->value("ignoreTerm", false));
    } else if (action == "leaveChild") {
      leaveChild(journal, fault->value("seconds", 3600.0), fault->value("ignoreTerm", false));
    } else if (action == "invalidUtf8") {
      prefix = "\xC3\x28\xFF";
    } else if (action == "largeOutput") {
      large = fault;
    } else if (action == "output") {
      const std::string text = fault->value("text", "");
      writeAll(STDOUT_FILENO, text.data(), text.size());
      return fault->value("exitStatus", 0);
    } else {
      fail(kStateError, "unknown fault action \"" + action + "\"");
    }
  }

  std::string output;
  if (shape->kind == VerbShape::listing) {
    if (arguments.size() != 1) fail(kUsageError, arguments[0] + " takes no arguments");
    output = listing(state, arguments[0]);
  } else {
    const std::size_t expected = shape->kind == VerbShape::query ? 2 : shape->kind == VerbShape::state ? 3 : 4;
    if (arguments.size() != expected) fail(kUsageError, "wrong number of arguments for " + arguments[0]);
    json* service = findService(state, arguments[1]);
    if (service == nullptr) fail(kUnknownService, arguments[1] + " is not a recognized network service.");
    if (shape->kind == VerbShape::query) {
      output = query(*service, shape->proxyKey);
    } else if (shape->kind == VerbShape::address) {
      const auto port = portArgument(arguments[3]);
      if (!port) fail(kUsageError, arguments[3] + " is not a valid port number");
      json& proxy = proxyOf(*service, shape->proxyKey);
      proxy["server"] = arguments[2];
      proxy["port"] = *port;
      saveState(statePath, state);
    } else {
      if (arguments[2] != "on" && arguments[2] != "off") fail(kUsageError, arguments[2] + " is neither on nor off");
      proxyOf(*service, shape->proxyKey)["enabled"] = arguments[2] == "on";
      saveState(statePath, state);
    }
  }

  output = prefix + output;
  if (!writeAll(STDOUT_FILENO, output.data(), output.size())) return kStateError;
  if (large) {
    const std::size_t bytes = large->value("bytes", std::size_t{1} << 20);
    const std::string stream = large->value("stream", "stdout");
    if (stream == "stdout" || stream == "both") writeFiller(STDOUT_FILENO, bytes);
    if (stream == "stderr" || stream == "both") writeFiller(STDERR_FILENO, bytes);
  }
  return 0;
}

// A state file of the wrong shape is a test's mistake: say so plainly rather
// than dying on an uncaught exception.
int main(int argc, char** argv) {
  // Type errors from the JSON library end up here. Failures reported through fail exit directly,
  // so they keep their own status.
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    fail(kStateError, std::string("state file has an unexpected shape: ") + error.what());
  }
}
