// One identity probe and one record publication, each beside the bare system
// calls it is made of, measured in the same run (goal: at most 1.2 times):
// - the probe beside two reads of /proc/<pid>/stat, one readlink of
//   /proc/<pid>/exe and two realpath calls;
// - the publication (with an unlink to reset) beside open of the directory,
//   openat, fstat, fchmod, write, fstat, fsync, renameat2, fsync of the
//   directory, two closes and the same unlink; once in a directory on disk
//   and once on a memory file system, where the flushes cost nothing and the
//   store's own work shows most.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/pid_record.h"
#include "core/pid_record_store.h"
#include "core/runtime_directory.h"
#include "platform/uuid.h"
#include "tests/support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "talven-bench-pid-record: %s\n", why.c_str());
  std::exit(1);
}

// Seconds per call: the minimum and the median over rounds, the two sides
// alternating so that drift of the machine meets both alike.
struct Comparison {
  double subject;
  double baseline;
  double subjectMinimum;
  double baselineMinimum;
};

Comparison compare(const std::function<void()>& subject, const std::function<void()>& baseline, int iterations,
                   int rounds) {
  std::vector<double> subjectTimes;
  std::vector<double> baselineTimes;
  const auto time = [iterations](const std::function<void()>& work) {
    const auto start = Clock::now();
    for (int iteration = 0; iteration < iterations; ++iteration) work();
    return std::chrono::duration<double>(Clock::now() - start).count() / iterations;
  };
  time(subject);  // warm caches and the page cache of the directory
  time(baseline);
  for (int round = 0; round < rounds; ++round) {
    baselineTimes.push_back(time(baseline));
    subjectTimes.push_back(time(subject));
  }
  const auto median = [](std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  };
  const double subjectMinimum = *std::min_element(subjectTimes.begin(), subjectTimes.end());
  const double baselineMinimum = *std::min_element(baselineTimes.begin(), baselineTimes.end());
  return {median(subjectTimes), median(baselineTimes), subjectMinimum, baselineMinimum};
}

void print(const char* name, const Comparison& comparison) {
  const double ratio = comparison.subject / comparison.baseline;
  std::printf("%-40s min %8.2f median %8.2f us   baseline min %8.2f median %8.2f us   median ratio %.2f "
              "(goal: at most 1.20: %s)\n",
              name, comparison.subjectMinimum * 1e6, comparison.subject * 1e6, comparison.baselineMinimum * 1e6,
              comparison.baseline * 1e6, ratio, ratio <= 1.2 ? "met" : "NOT met");
}

void readWhole(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) fail("cannot open " + path);
  char buffer[4096];
  while (::read(descriptor, buffer, sizeof buffer) > 0) {
  }
  ::close(descriptor);
}

void resolve(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) fail("cannot resolve " + path);
  std::free(resolved);
}

Comparison measureProbe() {
  const pid_t pid = ::getpid();
  const std::string statPath = "/proc/" + std::to_string(pid) + "/stat";
  const std::string exeLink = "/proc/" + std::to_string(pid) + "/exe";
  char target[4097];
  const ssize_t length = ::readlink(exeLink.c_str(), target, sizeof target);
  if (length <= 0) fail("cannot read " + exeLink);
  const std::string executable(target, static_cast<std::size_t>(length));
  if (!talven::core::currentCoreProcessIdentity(pid, executable)) fail("the probe does not confirm this process");

  const auto probe = [&] {
    if (!talven::core::currentCoreProcessIdentity(pid, executable)) fail("probe failed");
  };
  const auto bare = [&] {
    readWhole(statPath);
    char link[4097];
    if (::readlink(exeLink.c_str(), link, sizeof link) <= 0) fail("readlink failed");
    readWhole(statPath);
    resolve(executable);
    resolve(executable);
  };
  return compare(probe, bare, 5000, 15);
}

Comparison measurePublication(const std::string& base, int iterations) {
  talven::testing::TemporaryDirectory directory(base);
  const talven::core::PidRecordLocation location = talven::core::RuntimeDirectory::at(directory.path()).pidRecord;
  const std::string record = location.path();
  const std::string text = talven::core::CorePidRecord(4194304, 1700000000, 999999).serialized();

  const auto publish = [&] {
    talven::core::writePidRecordAtomically(text, location);
    if (::unlink(record.c_str()) != 0) fail("unlink failed");
  };
  unsigned long long serial = 0;
  const auto bare = [&] {
    const int directoryDescriptor = ::open(directory.path().c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
    struct stat info {};
    // A fresh name each time, as the store's UUIDs are: the kernel's cost of
    // a name it has not seen belongs to the calls, not to the store.
    char name[64];
    std::snprintf(name, sizeof name, ".VeyraCore.pid.pending-%08X-0000-4000-8000-%012llX", 0x0A1B2C3Du, ++serial);
    const char* temporary = name;
    const int descriptor =
        ::openat(directoryDescriptor, temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (directoryDescriptor < 0 || descriptor < 0) fail("bare open failed");
    ::fstat(directoryDescriptor, &info);
    ::fstat(descriptor, &info);
    ::fchmod(descriptor, 0600);
    if (::write(descriptor, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("bare write failed");
    ::fstat(descriptor, &info);
    ::fsync(descriptor);
    if (::renameat2(directoryDescriptor, temporary, directoryDescriptor, "VeyraCore.pid", RENAME_NOREPLACE) != 0) {
      fail("bare rename failed");
    }
    ::close(descriptor);
    ::fsync(directoryDescriptor);
    ::close(directoryDescriptor);
    if (::unlink(record.c_str()) != 0) fail("unlink failed");
  };
  return compare(publish, bare, iterations, 9);
}

// The fresh UUID that names each temporary file, which the bare calls do
// without: where flushes are free it is the larger part of the difference.
double measureUuid() {
  const int iterations = 20000;
  std::size_t length = 0;
  const auto start = Clock::now();
  for (int iteration = 0; iteration < iterations; ++iteration) length += talven::platform::makeUuidString().size();
  if (length != 36u * iterations) fail("unexpected UUID length");
  return std::chrono::duration<double>(Clock::now() - start).count() / iterations;
}

}  // namespace

int main() {
  print("identity probe", measureProbe());
  const char* temporary = std::getenv("TMPDIR");
  const std::string disk = temporary && *temporary == '/' ? temporary : "/var/tmp";
  print(("publication (" + disk + ")").c_str(), measurePublication(disk, 200));
  if (::access("/dev/shm", W_OK) == 0) {
    print("publication (/dev/shm, no flush cost)", measurePublication("/dev/shm", 5000));
  }
  std::printf("%-40s %9.2f us   (one in each publication)\n", "of which: makeUuidString", measureUuid() * 1e6);
  return 0;
}
