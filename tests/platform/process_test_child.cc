// A child for the process-layer tests: what it does is chosen by its first
// argument, so each test states the child it needs in one line.
//
//   report FILE              writes what it was given (arguments, directory,
//                            environment, descriptors, group, signal state)
//   print OUT ERR STATUS     writes OUT to standard output, ERR to standard
//                            error, exits with STATUS
//   flood BYTES              writes BYTES bytes to standard output, exits 0
//   raise SIGNAL             ends itself with SIGNAL
//   pause                    waits for a signal (SIGTERM ends it)
//   ignore-term              ignores SIGTERM, then writes "ready" to standard
//                            output and waits (SIGKILL ends it)
//   orphan FILE              starts a grandchild that waits, writes its pid
//                            to FILE and exits, leaving it an orphan
//   stubborn FILE print|wait ignores SIGTERM and SIGPIPE, writes its pid to
//                            FILE, then prints lines to standard output for
//                            as long as it lives (writes that fail included)
//                            or waits (SIGKILL ends it)
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/support/write_all.h"

extern char** environ;

namespace {

using talven::tools::writeAll;

std::string linkTarget(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
  return length < 0 ? std::string() : std::string(target, static_cast<std::size_t>(length));
}

// One "key value" line per fact; values run to the end of the line.
int report(const char* file, int argc, char** argv) {
  std::string text;
  for (int index = 0; index < argc; ++index) text += "argument " + std::string(argv[index]) + "\n";
  char directory[PATH_MAX];
  if (::getcwd(directory, sizeof directory) != nullptr) text += "directory " + std::string(directory) + "\n";
  for (char** entry = environ; *entry != nullptr; ++entry) text += "environment " + std::string(*entry) + "\n";
  DIR* descriptors = ::opendir("/proc/self/fd");
  const int own = descriptors != nullptr ? ::dirfd(descriptors) : -1;
  while (descriptors != nullptr) {
    const dirent* entry = ::readdir(descriptors);
    if (entry == nullptr) break;
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    text += "descriptor " + std::string(entry->d_name) + "\n";
  }
  if (descriptors != nullptr) ::closedir(descriptors);
  text += "stdin " + linkTarget("/proc/self/fd/0") + "\n";
  text += std::string("own-group ") + (::getpgrp() == ::getpid() ? "yes" : "no") + "\n";
  sigset_t blocked;
  sigemptyset(&blocked);
  ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
  bool anyBlocked = false;
  for (int signal = 1; signal < 32; ++signal) anyBlocked = anyBlocked || sigismember(&blocked, signal) == 1;
  text += std::string("blocked-signals ") + (anyBlocked ? "some" : "none") + "\n";
  struct sigaction pipeAction {};
  ::sigaction(SIGPIPE, nullptr, &pipeAction);
  text += std::string("sigpipe ") + (pipeAction.sa_handler == SIG_DFL ? "default" : "changed") + "\n";
  // What exec keeps of the parent's dispositions (a handler it resets; and
  // a sanitizer's runtime in this program installs handlers of its own).
  std::string ignored;
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
      ignored += (ignored.empty() ? "" : " ") + std::to_string(signal);
    }
  }
  text += "ignored-signals " + (ignored.empty() ? std::string("none") : ignored) + "\n";
  const int out = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0 || !writeAll(out, text.data(), text.size())) return 2;
  ::close(out);
  return 0;
}

int flood(long long bytes) {
  std::vector<char> chunk(1 << 17, 'x');
  while (bytes > 0) {
    const std::size_t count = bytes < static_cast<long long>(chunk.size()) ? static_cast<std::size_t>(bytes) : chunk.size();
    if (!writeAll(STDOUT_FILENO, chunk.data(), count)) return 1;
    bytes -= static_cast<long long>(count);
  }
  return 0;
}

int waitForever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  const std::string mode = argv[1];
  if (mode == "report" && argc >= 3) return report(argv[2], argc, argv);
  if (mode == "print" && argc == 5) {
    writeAll(STDOUT_FILENO, argv[2], std::strlen(argv[2]));
    writeAll(STDERR_FILENO, argv[3], std::strlen(argv[3]));
    return std::atoi(argv[4]);
  }
  if (mode == "flood" && argc == 3) return flood(std::atoll(argv[2]));
  if (mode == "raise" && argc == 3) {
    const int signal = std::atoi(argv[2]);
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return 70;
  }
  if (mode == "pause") return waitForever();
  if (mode == "ignore-term") {
    ::signal(SIGTERM, SIG_IGN);
    writeAll(STDOUT_FILENO, "ready", 5);
    return waitForever();
  }
  if (mode == "stubborn" && argc == 4) {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    const std::string text = std::to_string(::getpid()) + "\n";
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || !writeAll(out, text.data(), text.size())) return 73;
    ::close(out);
    if (std::strcmp(argv[3], "print") != 0) return waitForever();
    static const char kLine[] = "Enabled: No\n";
    for (;;) writeAll(STDOUT_FILENO, kLine, sizeof kLine - 1);
  }
  if (mode == "orphan" && argc == 3) {
    const pid_t grandchild = ::fork();
    if (grandchild < 0) return 71;
    if (grandchild == 0) return waitForever();
    const std::string text = std::to_string(grandchild) + "\n";
    const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || !writeAll(out, text.data(), text.size())) return 72;
    ::close(out);
    return 0;
  }
  return 64;
}
