// The stand-in proxy core. It keeps the promises the host relies on of the
// real core (it is the launched image and stays so, it exits on SIGTERM, it
// never touches "VeyraCore.pid") unless its configuration tells it to break
// one of them, and it does whatever else a test needs to watch or provoke.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "tools/stand_in_core/stand_in_configuration.h"
#include "tools/support/write_all.h"

extern char** environ;

namespace {

using talven::stand_in_core::StandInConfiguration;
using SigtermAction = StandInConfiguration::SigtermAction;

constexpr int kConfigurationErrorStatus = 78;
constexpr int kExecFailedStatus = 127;

StandInConfiguration gConfiguration;

// A closed pipe ends the stream it carries, not the core: a failed write is
// let go.
using talven::tools::writeAll;

void complain(const std::string& message) {
  const std::string line = "VeyraCore stand-in: " + message + "\n";
  writeAll(STDERR_FILENO, line.data(), line.size());
}

void onSigterm(int) {
  if (gConfiguration.onSigterm == SigtermAction::die) {
    // Re-raised with the default action: delivered, and fatal, on return.
    ::signal(SIGTERM, SIG_DFL);
    ::raise(SIGTERM);
    return;
  }
  // nanosleep is async-signal-safe; further SIGTERMs wait while this runs.
  const double delay = std::min(gConfiguration.sigtermExitDelay, 1e6);
  if (delay > 0) {
    const double whole = std::floor(delay);
    timespec remaining{static_cast<time_t>(whole), static_cast<long>((delay - whole) * 1e9)};
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
  }
  ::_exit(gConfiguration.sigtermExitStatus);
}

// Waits until the watched process has ended (at once when it is gone
// already); forever without one, or where pidfds are missing.
[[noreturn]] void waitForever() {
  const int watched =
      gConfiguration.endWithProcess ? static_cast<int>(::syscall(SYS_pidfd_open, *gConfiguration.endWithProcess, 0)) : -1;
  if (watched < 0 && gConfiguration.endWithProcess && errno == ESRCH) ::_exit(0);
  if (watched < 0) {
    for (;;) ::pause();
  }
  pollfd ended{watched, POLLIN, 0};
  while (::poll(&ended, 1, -1) != 1) {
  }
  ::_exit(0);
}

// Waits `seconds`, or forever when negative; a SIGTERM meanwhile is handled
// by its handler at once.
void pauseFor(double seconds) {
  if (seconds < 0) waitForever();
  seconds = std::min(seconds, 1e9);  // "forever" enough, and safe to convert
  const double whole = std::floor(seconds);
  timespec remaining{static_cast<time_t>(whole), static_cast<long>((seconds - whole) * 1e9)};
  while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

// Writes `contents` to `path` through a temporary name, so a test that polls
// for the file never reads half of it.
void writeFileAtomically(const std::string& path, const std::string& contents) {
  const std::string temporary = path + ".partial-" + std::to_string(::getpid());
  const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (descriptor < 0) {
    complain("cannot create " + temporary + ": " + std::strerror(errno));
    return;
  }
  writeAll(descriptor, contents.data(), contents.size());
  ::close(descriptor);
  if (::rename(temporary.c_str(), path.c_str()) != 0) complain("cannot rename to " + path);
}

std::string linkTarget(const std::string& path) {
  std::vector<char> buffer(4097);
  const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
  return length < 0 ? std::string() : std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::string report(int argc, char** argv) {
  nlohmann::json document;
  document["pid"] = ::getpid();
  document["argv0"] = argv[0];
  document["arguments"] = std::vector<std::string>(argv + 1, argv + argc);
  document["executable"] = linkTarget("/proc/self/exe");
  std::vector<char> directory(4097);
  document["workingDirectory"] = ::getcwd(directory.data(), directory.size()) ? directory.data() : "";
  nlohmann::json environment = nlohmann::json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string assignment = *entry;
    const auto equals = assignment.find('=');
    environment[assignment.substr(0, equals)] = equals == std::string::npos ? "" : assignment.substr(equals + 1);
  }
  document["environment"] = environment;
  nlohmann::json descriptors = nlohmann::json::array();
  if (DIR* listing = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(listing);
    while (const dirent* entry = ::readdir(listing)) {
      if (entry->d_name[0] == '.') continue;
      const int descriptor = std::atoi(entry->d_name);
      if (descriptor == own) continue;
      descriptors.push_back({{"descriptor", descriptor},
                             {"target", linkTarget(std::string("/proc/self/fd/") + entry->d_name)}});
    }
    ::closedir(listing);
  }
  document["descriptors"] = descriptors;
  return document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

// Numbered lines "000000000\n", "000000001\n", ... cut at `count` bytes, so
// a reader can tell which part of a flood it was given.
void writeFlood(int descriptor, std::size_t count) {
  std::string chunk;
  std::size_t line = 0;
  while (count > 0) {
    chunk.clear();
    while (chunk.size() < 65536) {
      char text[16];
      std::snprintf(text, sizeof text, "%09zu\n", line++);
      chunk += text;
    }
    const std::size_t length = std::min(count, chunk.size());
    writeAll(descriptor, chunk.data(), length);
    count -= length;
  }
}

void writeStream(int descriptor, const StandInConfiguration::Stream& stream) {
  const std::string& text = stream.text;
  if (stream.splitAt && *stream.splitAt < text.size()) {
    writeAll(descriptor, text.data(), *stream.splitAt);
    pauseFor(gConfiguration.splitDelay);
    writeAll(descriptor, text.data() + *stream.splitAt, text.size() - *stream.splitAt);
  } else {
    writeAll(descriptor, text.data(), text.size());
  }
  writeFlood(descriptor, stream.flood);
}

[[noreturn]] void replaceImage(const std::string& path, const std::string& arguments) {
  std::vector<std::string> words{path};
  std::istringstream stream(arguments);
  for (std::string word; stream >> word;) words.push_back(word);
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The exec itself resets the SIGTERM handler; an ignored SIGTERM stays
  // ignored, as it would for any program started so.
  ::signal(SIGPIPE, SIG_DFL);
  ::execv(path.c_str(), argv.data());
  complain("cannot exec " + path + ": " + std::strerror(errno));
  ::_exit(kExecFailedStatus);
}

}  // namespace

int main(int argc, char** argv) {
  std::string configurationPath = "config.yaml";
  for (int index = 1; index + 1 < argc; ++index) {
    if (std::strcmp(argv[index], "-f") == 0) configurationPath = argv[++index];
  }

  std::ifstream file(configurationPath, std::ios::binary);
  if (file) {
    std::stringstream text;
    text << file.rdbuf();
    std::string error;
    const auto parsed = talven::stand_in_core::parseStandInConfiguration(text.str(), error);
    if (!parsed) {
      complain(configurationPath + ": " + error);
      return kConfigurationErrorStatus;
    }
    gConfiguration = *parsed;
  } else if (errno != ENOENT) {
    complain("cannot read " + configurationPath + ": " + std::strerror(errno));
    return kConfigurationErrorStatus;
  }

  ::signal(SIGPIPE, gConfiguration.diesOnSigpipe ? SIG_DFL : SIG_IGN);
  struct sigaction action {};
  action.sa_handler = gConfiguration.onSigterm == SigtermAction::ignore ? SIG_IGN : onSigterm;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);

  if (gConfiguration.sleepBefore) pauseFor(*gConfiguration.sleepBefore);
  if (gConfiguration.pidFile) writeFileAtomically(*gConfiguration.pidFile, std::to_string(::getpid()) + "\n");
  if (gConfiguration.reportFile) writeFileAtomically(*gConfiguration.reportFile, report(argc, argv));
  writeStream(STDOUT_FILENO, gConfiguration.standardOutput);
  writeStream(STDERR_FILENO, gConfiguration.standardError);
  if (gConfiguration.exec) replaceImage(*gConfiguration.exec, gConfiguration.execArguments);

  if (gConfiguration.exitAfter) {
    pauseFor(*gConfiguration.exitAfter);
    return gConfiguration.exitStatus;
  }
  pauseFor(-1);
  return 0;
}
