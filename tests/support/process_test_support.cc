#include "tests/support/process_test_support.h"

#include <dirent.h>
#include <unistd.h>

#include <string>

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

}  // namespace talven::testing
