// A second and third process for the core suites:
//   probe PID                 prints the pid's start time and running image
//                             as this process reads them
//   publish DIR SECONDS ROUNDS  publishes and removes records in DIR
//   remove DIR PID SECONDS    removes, with the texts it expects, records
//                             that the publisher PID writes in DIR
// publish and remove print one summary line; publish exits 1 when a record
// that the remover did not expect disappeared.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "core/pid_record.h"
#include "core/pid_record_store.h"
#include "core/runtime_directory.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "platform/process_kill.h"
#include "platform/process_probe.h"
#include "platform/unique_fd.h"

namespace {

using namespace talven;
using Clock = std::chrono::steady_clock;

constexpr const char kQuarantinePrefix[] = ".VeyraCore.pid.cleanup-";
// Records of this class the remover expects and may delete; of any other
// class it expects a text one byte off, so it must never delete them.
constexpr std::uint64_t kRemovableMicroseconds = 0;
constexpr std::uint64_t kProtectedMicroseconds = 500;
// How long a protected record is looked for before it counts as lost: long
// enough for a loaded machine to schedule the remover's move back many times.
constexpr std::chrono::seconds kSearchTime(10);

int probe(std::int32_t pid) {
  const auto start = platform::processStartTime(pid);
  const auto path = platform::processExecutablePath(pid);
  if (!start) {
    std::printf("none\n");
    return 0;
  }
  std::printf("%d %llu %llu\n%s\n", start->pid, static_cast<unsigned long long>(start->startSeconds),
              static_cast<unsigned long long>(start->startMicroseconds), path ? path->c_str() : "");
  return 0;
}

// The file that holds `text`, found under the record name or under the name
// a removal in progress moved it to. A removal moves it back and forth many
// times a millisecond, so one look may miss it at either name: it is looked
// for until `deadline`, and a file that stays unfound is taken as lost.
platform::UniqueFd openFileHolding(const std::string& directory, const std::string& text, Clock::time_point deadline) {
  const std::string record = core::RuntimeDirectory::at(directory).pidRecord.path();
  const auto holdsText = [&](const std::string& path) {
    auto opened = platform::openForReadingNoFollow(path);
    if (!opened) return platform::UniqueFd();
    platform::UniqueFd file = std::move(*opened);
    const auto status = platform::statusOfDescriptor(file.get());
    if (!status || status->size != static_cast<std::int64_t>(text.size())) return platform::UniqueFd();
    const auto bytes = platform::readExactlyThenEnd(file.get(), text.size());
    if (!bytes || std::string(bytes->begin(), bytes->end()) != text) return platform::UniqueFd();
    return file;
  };
  do {
    if (auto file = holdsText(record)) return file;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
      if (!entry.path().filename().string().starts_with(kQuarantinePrefix)) continue;
      if (auto file = holdsText(entry.path().string())) return file;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  } while (Clock::now() < deadline);
  return platform::UniqueFd();
}

// Renames never change a file's link count; only a deletion takes it to 0.
bool wasDeleted(const platform::UniqueFd& file) {
  const auto status = platform::statusOfDescriptor(file.get());
  return !status || status->linkCount == 0;
}

int publish(const std::string& directory, double seconds, int rounds) {
  const core::PidRecordLocation record = core::RuntimeDirectory::at(directory).pidRecord;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  std::minstd_rand random(static_cast<unsigned>(::getpid()));
  int done = 0;
  int protectedRounds = 0;
  int lost = 0;
  for (int round = 0; round < rounds && Clock::now() < deadline; ++round) {
    const bool isProtected = round % 2 == 1;
    const std::string text =
        core::CorePidRecord(::getpid(), 1000000 + static_cast<std::uint64_t>(round),
                            isProtected ? kProtectedMicroseconds : kRemovableMicroseconds)
            .serialized();
    bool published = false;
    for (int attempt = 0; attempt < 10000 && !published; ++attempt) {
      const auto failure = core::writePidRecordAtomically(text, record);
      if (!failure) {
        published = true;
        continue;
      }
      if (failure->errorNumber != EEXIST) {
        std::printf("publication failed: %s (%d)\n", failure->description.c_str(), failure->errorNumber);
        return 2;
      }
      // An earlier record of ours is back in place: a removal of ours ran
      // while the remover had it aside. It is ours to delete.
      if (const auto current = core::readCorePidContents(record)) core::removePidFileIfMatching(record, *current);
    }
    if (!published) {
      std::printf("round %d: the record name never became free\n", round);
      return 2;
    }
    if (isProtected) {
      ++protectedRounds;
      // Held open from here on, the file tells of its deletion whatever name
      // it is under when it is looked at again.
      const platform::UniqueFd file = openFileHolding(directory, text, Clock::now() + kSearchTime);
      // Give the remover time to find this record and try its texts on it.
      std::this_thread::sleep_for(std::chrono::microseconds(random() % 200));
      if (!file || wasDeleted(file)) {
        ++lost;
        std::printf("lost: %s", text.c_str());
      }
    }
    // Removing and publishing back to back keeps the record name changing
    // under the remover's feet.
    core::removePidFileIfMatching(record, text);
    ++done;
  }
  int quarantined = 0;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    if (entry.path().filename().string().starts_with(kQuarantinePrefix)) ++quarantined;
  }
  std::printf("rounds=%d protected=%d lost=%d quarantined=%d\n", done, protectedRounds, lost, quarantined);
  return lost == 0 ? 0 : 1;
}

int remove(const std::string& directory, std::int32_t publisher, double seconds) {
  const core::PidRecordLocation record = core::RuntimeDirectory::at(directory).pidRecord;
  const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
  long attempts = 0;
  long removed = 0;
  const std::string blindGuess = core::CorePidRecord(publisher, 1, kRemovableMicroseconds).serialized();
  while (Clock::now() < deadline) {
    const auto current = core::readCorePidContents(record);
    std::string expected = blindGuess;
    if (current) {
      const auto parsed = core::CorePidRecord::fromText(*current);
      if (parsed && parsed->startMicroseconds == kRemovableMicroseconds) {
        expected = *current;
      } else if (parsed) {
        expected = core::CorePidRecord(parsed->pid, parsed->startSeconds, parsed->startMicroseconds + 1).serialized();
      }
    }
    // Between the read and the removal the publisher may have replaced the
    // record: exactly the race the removal must survive.
    const bool result = core::removePidFileIfMatching(record, expected);
    ++attempts;
    if (result && current && expected == *current) ++removed;
  }
  std::printf("attempts=%ld removed=%ld\n", attempts, removed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Thousands of removals log their races; keep them out of the system log.
  platform::setLogSink([](std::string_view) {});
  const std::string role = argc > 1 ? argv[1] : "";
  if (role == "probe" && argc == 3) return probe(std::stoi(argv[2]));
  if (role == "publish" && argc == 5) return publish(argv[2], std::stod(argv[3]), std::stoi(argv[4]));
  if (role == "remove" && argc == 5) return remove(argv[2], std::stoi(argv[3]), std::stod(argv[4]));
  std::fprintf(stderr, "usage: %s probe PID | publish DIR SECONDS ROUNDS | remove DIR PID SECONDS\n", argv[0]);
  return 64;
}
