/*
 * Lets tests run a trivial child through the process layer, count this process's threads and
 * zombie children, and poll for a condition. The counts are snapshots read from /proc, with -1
 * when the directory cannot be opened, so a caller must not take a negative result for zero.
 */
#include "tests/core/process_test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/process.h"

namespace talven::testing {

namespace {

int countEntries(const char* path) {
  int count = 0;
  DIR* directory = ::opendir(path);
  if (directory == nullptr) return -1;
  while (const dirent* entry = ::readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(directory);
  return count;
}

}  // namespace

void startProcessLayer() {
  platform::Process process;
  process.setExecutablePath("/bin/true");
  if (!process.launch()) process.waitUntilExit();
}

int threadCount() { return countEntries("/proc/self/task"); }

int zombieChildCount() {
  int zombies = 0;
  const long self = ::getpid();
  DIR* directory = ::opendir("/proc");
  if (directory == nullptr) return -1;
  while (const dirent* entry = ::readdir(directory)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // A process may end while its line is read (ESRCH); it is then no zombie of ours.
    const int descriptor = ::open(("/proc/" + std::string(entry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) continue;
    char buffer[1024];
    const ssize_t length = ::read(descriptor, buffer, sizeof buffer - 1);
    ::close(descriptor);
    if (length <= 0) continue;
    const std::string text(buffer, static_cast<std::size_t>(length));
    // The command name may itself hold parentheses, so the fields start after the last one: "7 (a)
    // Z 1) S 42" gives state S and parent 42, where the first would give Z and 1.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0;
    if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == self && state == 'Z') {
      ++zombies;
    }
  }
  ::closedir(directory);
  return zombies;
}

// The condition is tested before the clock, so it runs at least once even with a zero limit, and
// once more after the final sleep. A slow condition can overrun the limit.
bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace talven::testing
