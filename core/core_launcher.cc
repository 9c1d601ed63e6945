// Launching a core, proving its identity, publishing its record, and taking
// it into the tracked-core table.
#include "core/core_launcher.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/pid_record_store.h"
#include "core/runtime_directory.h"
#include "platform/descriptor_limit.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "platform/sleep.h"

namespace talven::core {

void sleepForTimeInterval(platform::Duration pause) { platform::sleepFor(pause); }

namespace {

constexpr char kAlreadyTracked[] = "An VeyraCore generation is already tracked";
constexpr char kIdentityUnconfirmed[] = "VeyraCore process identity could not be confirmed after launch";
constexpr char kOutputNotCaptured[] = "VeyraCore output could not be captured";
constexpr char kTooFewDescriptors[] =
    "VeyraCore was not launched: it would leave too few file descriptors for a safe quit";
constexpr char kDirectoryNotPrivate[] =
    "VeyraCore runtime directory can be written by other users, so its PID record could not be trusted";

platform::DescribedError launchFailure(int errorNumber, const char* description) {
  return platform::DescribedError{errorNumber, description};
}

// The host's own environment, with the core's temporary directory in place
// of whatever the host was given.
std::map<std::string, std::string> coreEnvironment(const RuntimeDirectory& directory) {
  auto environment = platform::currentEnvironment();
  for (const char* key : {"TMPDIR", "TMP", "TEMP"}) environment[key] = directory.temporary;
  return environment;
}

bool confirmsLaunchedCore(const std::optional<CoreProcessIdentity>& identity, std::int32_t pid,
                          const std::string& executable) {
  return identity && identity->pid == pid && identity->executablePath == executable &&
         isRecordableStartTime(identity->startSeconds, identity->startMicroseconds);
}

void closeWritingEnds(CoreOutputCapture& capture) {
  capture.standardOutputPipe()->closeWritingEnd();
  capture.standardErrorPipe()->closeWritingEnd();
}

// What a launch that fails after creating its capture owes on every exit:
// the child contained (when it was started) and the capture closed, unless
// the launch hands both to the tracked-core table.
class HalfLaunchedCore {
 public:
  explicit HalfLaunchedCore(std::shared_ptr<CoreOutputCapture> capture) : capture_(std::move(capture)) {}
  ~HalfLaunchedCore() {
    if (!settled_) undo();
  }
  HalfLaunchedCore(const HalfLaunchedCore&) = delete;
  HalfLaunchedCore& operator=(const HalfLaunchedCore&) = delete;

  void started(platform::Process& process) { process_ = &process; }
  // Contains the child and closes the capture now; false when the child
  // could not be contained.
  bool undo() {
    settled_ = true;
    const bool contained = process_ == nullptr || containLaunchedCoreProcess(*process_);
    capture_->closeAfterExit();
    return contained;
  }
  void release() { settled_ = true; }

 private:
  std::shared_ptr<CoreOutputCapture> capture_;
  platform::Process* process_ = nullptr;
  bool settled_ = false;
};

// Polls the new child's identity until it is confirmed, the child ends, or
// the polls run out.
std::optional<CoreProcessIdentity> awaitLaunchedIdentity(const platform::Process& process,
                                                               const std::string& executable,
                                                               const CoreLaunchOptions& options) {
  const int attempts = options.identityPollCount < 1 ? 1 : options.identityPollCount;
  const auto interval = std::max(options.identityPollInterval, platform::Duration::zero());
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto identity = options.identityForProcess(process.processIdentifier(), executable);
    if (confirmsLaunchedCore(identity, process.processIdentifier(), executable)) return identity;
    if (!process.isRunning()) break;
    if (attempt < attempts) options.sleep(interval);
  }
  return std::nullopt;
}

}  // namespace

CoreLaunchOutcome launchCore(OwnedCoreProcesses& cores, const RuntimeDirectory& directory,
                             const CoreLaunchOptions& options) {
  const RuntimeDirectory names = directory.standardizedDirectory();
  if (cores.count(names.key) != 0) return launchFailure(EEXIST, kAlreadyTracked);
  if (platform::pathEntryExists(names.pidRecord.path())) return launchFailure(EEXIST, kAlreadyTracked);
  // Before anything is opened: a launch that took what the quit needs would
  // leave a host that can neither restore the proxy nor stop its cores.
  if (const auto enough = platform::hasUnusedDescriptors(kDescriptorsALaunchNeeds + kDescriptorsKeptForTheQuit);
      !enough || !*enough) {
    return launchFailure(enough ? EMFILE : enough.error(), kTooFewDescriptors);
  }
  // Checked before anything starts: a core whose record no later run would
  // believe could be stopped only by this run, and after a crash by nobody.
  if (const auto opened = openRecordDirectory(names.pidRecord); !opened) {
    return launchFailure(opened.error(), kRuntimeDirectoryNotOpened);
  } else if (!opened->trusted) {
    return launchFailure(EPERM, kDirectoryNotPrivate);
  }

  const auto created = CoreOutputCapture::create();
  if (!created) return launchFailure(created.error(), kOutputNotCaptured);
  const std::shared_ptr<CoreOutputCapture> capture = *created;

  const auto process = options.makeProcess();
  process->setExecutablePath(names.executable);
  process->setArguments(options.arguments.value_or(
      std::vector<std::string>{"-d", names.key, "-f", names.configuration}));
  process->setCurrentDirectory(names.key);
  process->setStandardInputToNullDevice();
  process->setStandardOutput(capture->standardOutputPipe());
  process->setStandardError(capture->standardErrorPipe());
  process->setEnvironment(coreEnvironment(names));

  HalfLaunchedCore pending(capture);
  const auto failure = process->launch();
  closeWritingEnds(*capture);
  if (failure) return *failure;
  pending.started(*process);

  // A replaced probe or pause that throws leaves through `pending` too.
  const auto confirmed = awaitLaunchedIdentity(*process, names.executable, options);
  if (!confirmed) {
    if (!pending.undo()) platform::log("[AppDelegate] VeyraCore identity failed and its direct child could not be contained");
    return launchFailure(ESRCH, kIdentityUnconfirmed);
  }

  const std::string record =
      CorePidRecord(confirmed->pid, confirmed->startSeconds, confirmed->startMicroseconds).serialized();
  const auto unpublished =
      options.writeRecord ? options.writeRecord(record, names.pidRecord) : writePidRecordAtomically(record, names.pidRecord);
  if (unpublished) {
    const bool contained = pending.undo();
    if (readCorePidContents(names.pidRecord) == record) removePidFileIfMatching(names.pidRecord, record);
    if (!contained) platform::log("[AppDelegate] VeyraCore PID publish failed and its direct child could not be contained");
    return *unpublished;
  }

  pending.release();
  cores.track(names.key, NativeOwnedCoreProcess{process, record, capture});
  return CoreLaunchResult{process->processIdentifier(), record};
}

}  // namespace talven::core
