// The single-instance lease against real lock files and real processes.
#include "lifecycle/instance_lease.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/application.h"
#include "platform/build_settings.h"
#include "platform/file_system.h"
#include "platform/path.h"
#include "platform/machine_identity.h"
#include "platform/unix_socket.h"
#include "platform/notification_center.h"
#include "platform/window.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/syscall_failure.h"
#include "tests/support/test_support.h"

namespace talven::lifecycle {
namespace {

// One start's lease, as a host holds it: taken at the default place, it
// answers activation by revealing the window `isMainWindow` names; it stops
// observing, and lets the lock go, when it goes.
class LeaseHolder {
 public:
  explicit LeaseHolder(MainWindowTest isMainWindow = [](const platform::Window&) { return false; })
      : isMainWindow_(std::move(isMainWindow)) {}
  ~LeaseHolder() {
    platform::DistributedNotificationCenter::defaultCenter().removeObserver(this);
    lease.release();
  }
  LeaseHolder(const LeaseHolder&) = delete;
  LeaseHolder& operator=(const LeaseHolder&) = delete;

  InstanceLeaseOutcome take(const std::optional<std::string>& lockPath = std::nullopt) {
    return lease.take(lockPath, this, [this](const std::string& startupToken) { answerActivation(startupToken); });
  }
  bool acquire(const std::optional<std::string>& lockPath = std::nullopt) {
    return take(lockPath) == InstanceLeaseOutcome::primary;
  }
  void answerActivation(const std::string& startupToken = {}) {
    answerPrimaryInstanceActivation(lease, startupToken, isMainWindow_);
  }

  InstanceLease lease;

 private:
  MainWindowTest isMainWindow_;
};

class InstanceLeaseTest : public ::testing::Test {
 protected:
  std::string lockPath() const { return directory.file(".talven-app-instance.lock"); }
  testing::TemporaryDirectory directory;
};

TEST_F(InstanceLeaseTest, SecondHolderInTheSameUserIsRefusedUntilTheFirstReleases) {
  LeaseHolder first;
  LeaseHolder second;
  ASSERT_TRUE(first.acquire(lockPath()));
  EXPECT_TRUE(first.acquire(lockPath())) << "a second acquire of the holder succeeds";
  const int descriptor = first.lease.descriptor();
  EXPECT_TRUE(first.acquire(lockPath()));
  EXPECT_EQ(first.lease.descriptor(), descriptor) << "no second open";
  EXPECT_FALSE(second.acquire(lockPath()));
  EXPECT_EQ(second.lease.descriptor(), -1);
  first.lease.release();
  EXPECT_FALSE(first.lease.owns());
  EXPECT_TRUE(second.acquire(lockPath()));
  EXPECT_TRUE(testing::readFile(lockPath()).empty()) << "the lock file is never written";
}

// The primary is a real host process; the system drops its lock when it dies.
TEST_F(InstanceLeaseTest, LockOfAPrimaryKilledWithSigkillIsTakenOver) {
  testing::HostSandbox sandbox;
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  testing::EnvironmentScope state({{"XDG_STATE_HOME", sandbox.stateHome()},
                                   {"HOME", sandbox.home()},
                                   {"XDG_RUNTIME_DIR", sandbox.runtimeDirectory()}});
  LeaseHolder start;
  EXPECT_EQ(start.take(), InstanceLeaseOutcome::secondary) << "held by a live primary";
  ::kill(sandbox.hostPid(), SIGKILL);
  ASSERT_TRUE(sandbox.waitForHostExit(std::chrono::seconds(10)));
  const std::string lockFile = sandbox.lockPath();
  ASSERT_TRUE(platform::pathEntryExists(lockFile)) << "left behind";
  EXPECT_TRUE(start.acquire()) << "the file is reused";
}

TEST_F(InstanceLeaseTest, LockFileOfMode0644BecomesPrivate) {
  testing::writeFile(lockPath(), "", 0644);
  LeaseHolder start;
  ASSERT_TRUE(start.acquire(lockPath()));
  struct stat info {};
  ASSERT_EQ(::stat(lockPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(InstanceLeaseTest, NewLockFileIsCreatedPrivateWhateverTheUmask) {
  const mode_t previous = ::umask(0);
  LeaseHolder start;
  const bool acquired = start.acquire(lockPath());
  ::umask(previous);
  ASSERT_TRUE(acquired);
  struct stat info {};
  ASSERT_EQ(::stat(lockPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Only a lock that a living primary holds makes a start secondary. An
// unsafe lock file says nothing about a primary: the start says why and ends.
TEST_F(InstanceLeaseTest, UnsafeLockFilesEndTheStartWithAReason) {
  const std::string target = directory.file("harmless");
  testing::writeFile(target, "", 0600);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> prepare;
    const char* reason;
  } cases[] = {
      {"symbolic link to a regular file of ours", [&](const std::string& path) { ::symlink(target.c_str(), path.c_str()); },
       " could not be opened: Too many levels of symbolic links"},
      {"second hard link", [&](const std::string& path) { ::link(target.c_str(), path.c_str()); },
       " is not a regular file of this user with a single link"},
      {"directory", [](const std::string& path) { ::mkdir(path.c_str(), 0700); },
       " could not be opened: Is a directory"},
      // Opening a FIFO for reading and writing succeeds at once.
      {"FIFO", [](const std::string& path) { ::mkfifo(path.c_str(), 0600); },
       " is not a regular file of this user with a single link"},
  };
  int index = 0;
  for (const auto& c : cases) {
    const std::string path = directory.file("lock-" + std::to_string(index++));
    c.prepare(path);
    LeaseHolder start;
    testing::LogCapture log;
    EXPECT_EQ(start.take(path), InstanceLeaseOutcome::unavailable) << c.what;
    EXPECT_TRUE(log.contains(std::string(kInstanceLockUnavailableLine) + path + c.reason)) << c.what;
    EXPECT_EQ(start.lease.descriptor(), -1) << c.what;
  }
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0) << "the link target is untouched";

  // A lock held by another holder is the one silent answer.
  LeaseHolder holder;
  ASSERT_TRUE(holder.acquire(lockPath()));
  LeaseHolder second;
  testing::LogCapture log;
  EXPECT_EQ(second.take(lockPath()), InstanceLeaseOutcome::secondary);
  EXPECT_FALSE(log.contains(kInstanceLockUnavailableLine));
}

// In a child whose kernel refuses `failures`: a take at `lockPath`, its
// outcome and its log lines.
void reportTakeUnderRefusals(const std::vector<testing::SystemCallFailure>& failures, const std::string& lockPath,
                             testing::ChildReport& report) {
  testing::failSystemCalls(failures);
  const testing::LogCapture log;
  LeaseHolder start;
  const auto outcome = start.take(lockPath);
  report.add("outcome", outcome == InstanceLeaseOutcome::unavailable ? "unavailable"
                        : outcome == InstanceLeaseOutcome::secondary ? "secondary"
                                                                      : "primary");
  for (const auto& line : log.lines()) report.add("log", line);
}

// Arguments: the system call to refuse and the lock's location.
const testing::ChildTestBody kRefusedLockStep(
    "InstanceLease.refusedStep", [](const std::vector<std::string>& arguments, testing::ChildReport& report) {
      const bool flock = arguments.at(0) == "flock";
      reportTakeUnderRefusals({{flock ? SYS_flock : SYS_fchmod, flock ? ENOLCK : EPERM, std::nullopt}}, arguments.at(1),
                              report);
    });

// A lock the kernel refuses for another reason than a holder (no lock
// records left, a mode change refused) is no sign of a primary.
TEST_F(InstanceLeaseTest, KernelRefusalIsNotMistakenForAPrimary) {
  const struct {
    const char* call;
    const char* reason;
  } refusals[] = {{"flock", " could not be locked: No locks available"},
                  {"fchmod", " could not be made private: Operation not permitted"}};
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.call);
    // A lock file of 0644 has its mode changed; one of 0600 needs none.
    ::unlink(lockPath().c_str());
    testing::writeFile(lockPath(), "", 0644);
    const auto outcome = kRefusedLockStep.run({refusal.call, lockPath()});
    if (!outcome) continue;  // run() has failed or skipped the test, and said why
    EXPECT_EQ(outcome->report.value("outcome"), "unavailable");
    EXPECT_EQ(outcome->report.value("log"), std::string(kInstanceLockUnavailableLine) + lockPath() +
                                                refusal.reason);
  }
}

TEST_F(InstanceLeaseTest, LockFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the lock file to another user";
  testing::writeFile(lockPath(), "", 0600);
  ASSERT_EQ(::chown(lockPath().c_str(), 65534, 65534), 0);
  LeaseHolder start;
  EXPECT_EQ(start.take(lockPath()), InstanceLeaseOutcome::unavailable);
}

// Each user's lease lives in its own temporary directory under its own name,
// so a primary of one user never makes another user's start secondary.
TEST_F(InstanceLeaseTest, TwoUsersEachBecomePrimary) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process as another user";
  testing::HostSandbox ours;
  ASSERT_TRUE(ours.startHost()) << ours.hostLog();

  // The other user's host: same program, its own temporary directory.
  const std::string theirTemporary = directory.file("nobody");
  ::mkdir(theirTemporary.c_str(), 0700);
  ASSERT_EQ(::chown(theirTemporary.c_str(), 65534, 65534), 0);
  ::chmod(directory.path().c_str(), 0755);
  // The build may lie where the other user cannot enter (a checkout under
  // /root, a private directory): they run a copy from here.
  const std::string program = directory.file("talven-host");
  std::filesystem::copy_file(testing::builtProgram("talven-host"), program);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  const pid_t parent = ::getpid();
  const pid_t theirs = ::fork();
  if (theirs == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    testing::endWithParent(parent);
    const std::string tmpdir = "XDG_STATE_HOME=" + theirTemporary;
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    char* const envp[] = {const_cast<char*>(tmpdir.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    ::execve(program.c_str(), argv, envp);
    ::_exit(127);
  }
  const std::string theirSocket = theirTemporary + "/talven/.talven-core-process.sock";
  const bool theyServe = testing::waitUntil(
      [&] {
        const auto entry = platform::statusOfPathNoFollow(theirSocket);
        return entry && entry->isSocket() && entry->ownerId == 65534;
      },
      std::chrono::seconds(10));
  EXPECT_TRUE(theyServe) << "the other user's host became primary too";
  EXPECT_TRUE(ours.hostIsRunning());
  ::kill(theirs, SIGTERM);
  int status = 0;
  ::waitpid(theirs, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A start at the default place, in directories of its own: a home, a state
// home that $XDG_STATE_HOME names elsewhere, and a private runtime directory.
class DefaultPlaceTest : public ::testing::Test {
 protected:
  DefaultPlaceTest() {
    for (const auto& path : {home, runtime}) ::mkdir(path.c_str(), 0700);
  }
  static std::string machine() { return platform::localMachineTag().value_or("?"); }
  std::string stateLock() const { return state + "/talven/.talven-app-instance." + machine() + ".lock"; }
  std::string homeLock() const { return home + "/.local/state/talven/.talven-app-instance." + machine() + ".lock"; }
  std::string earlierLock() const { return runtime + "/.talven-app-instance.lock"; }
  std::string activationSocket() const { return state + "/talven/" + activationNotificationName() + "." + machine(); }

  // Another holder's lock on `path`, made as a host makes it.
  static platform::UniqueFd holdLock(const std::string& path) {
    std::filesystem::create_directories(platform::parentDirectory(path));
    ::chmod(platform::parentDirectory(path).c_str(), 0700);
    platform::UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) << path;
    return lock;
  }
  // Whether some descriptor holds the lock on `path`.
  static bool isLocked(const std::string& path) {
    const platform::UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return probe && ::flock(probe.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  }
  static platform::BoundUnixSocket serveSocket(const std::string& path, platform::UnixSocketKind kind) {
    std::filesystem::create_directories(platform::parentDirectory(path));
    ::chmod(platform::parentDirectory(path).c_str(), 0700);
    auto bound = platform::BoundUnixSocket::bind(path, kind, 0600);
    EXPECT_TRUE(bound) << path;
    if (kind == platform::UnixSocketKind::stream) ::listen(bound->descriptor(), 4);
    return std::move(*bound);
  }
  // A socket whose process is gone: its name stays, nothing is bound to it.
  static void leaveStaleSocket(const std::string& path, int type) {
    std::filesystem::create_directories(platform::parentDirectory(path));
    ::chmod(platform::parentDirectory(path).c_str(), 0700);
    const platform::UniqueFd gone(::socket(AF_UNIX, type, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(gone.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << path;
  }

  testing::TemporaryDirectory base;
  std::string home = base.file("home");
  std::string state = base.file("state");
  std::string runtime = base.file("runtime");
  testing::EnvironmentScope scope{{{"HOME", home}, {"XDG_STATE_HOME", state}, {"XDG_RUNTIME_DIR", runtime}}};
};

// A start becomes primary only when no other host of the user on this
// machine can be: each of its locks, and each socket a living host serves
// (this build's or an earlier one's), makes it secondary on its own; and a
// primary holds every lock, so that a later start of any layout is secondary.
TEST_F(DefaultPlaceTest, EachLockAndEachServedSocketOfAnotherHostMakesTheStartSecondary) {
  using Kind = platform::UnixSocketKind;
  const struct {
    const char* what;
    std::function<std::function<void()>()> hold;  // returns what lets go
  } cases[] = {
      {"this build's lock in the state directory",
       [&] { return [lock = std::make_shared<platform::UniqueFd>(holdLock(stateLock()))] { lock->reset(); }; }},
      {"the lock in the home's state directory, of a start without this XDG_STATE_HOME",
       [&] { return [lock = std::make_shared<platform::UniqueFd>(holdLock(homeLock()))] { lock->reset(); }; }},
      {"an earlier build's lock in the runtime directory",
       [&] { return [lock = std::make_shared<platform::UniqueFd>(holdLock(earlierLock()))] { lock->reset(); }; }},
      {"a channel socket that is served",
       [&] {
         auto socket = std::make_shared<platform::BoundUnixSocket>(
             serveSocket(runtime + "/.talven-core-process.sock", Kind::stream));
         return [socket]() mutable { socket.reset(); };
       }},
      {"this build's activation socket, served",
       [&] {
         auto socket = std::make_shared<platform::BoundUnixSocket>(serveSocket(activationSocket(), Kind::datagram));
         return [socket]() mutable { socket.reset(); };
       }},
      {"an earlier build's activation socket in the runtime directory, served",
       [&] {
         auto socket = std::make_shared<platform::BoundUnixSocket>(
             serveSocket(runtime + "/" + activationNotificationName(), Kind::datagram));
         return [socket]() mutable { socket.reset(); };
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto letGo = c.hold();
    {
      LeaseHolder start;
      testing::LogCapture log;
      EXPECT_EQ(start.take(), InstanceLeaseOutcome::secondary);
      EXPECT_FALSE(start.lease.owns());
      EXPECT_TRUE(log.lines().empty()) << "a living host is the one silent answer";
      EXPECT_FALSE(platform::DistributedNotificationCenter::defaultCenter().isObserving(&start));
    }
    letGo();
    LeaseHolder start;
    ASSERT_EQ(start.take(), InstanceLeaseOutcome::primary);
    for (const auto& lock : {stateLock(), homeLock(), earlierLock()}) EXPECT_TRUE(isLocked(lock)) << lock;
    EXPECT_TRUE(platform::DistributedNotificationCenter::defaultCenter().isObserving(&start));
    start.lease.release();
    for (const auto& lock : {stateLock(), homeLock(), earlierLock()}) EXPECT_FALSE(isLocked(lock)) << lock;
  }
}

// What says nothing about a host of this user on this machine leaves the
// start primary: another machine's lock in a home they share, sockets whose
// processes are gone, and the home's state directory reached through a link
// (its lock is the start's own, not a second holder's).
TEST_F(DefaultPlaceTest, WhatNoLivingHostOfThisMachineHoldsLeavesTheStartPrimary) {
  const std::string otherMachine = *platform::machineTagOf("00000000000000000000000000000001") == machine()
                                       ? *platform::machineTagOf("00000000000000000000000000000002")
                                       : *platform::machineTagOf("00000000000000000000000000000001");
  const auto otherMachinesLock = holdLock(state + "/talven/.talven-app-instance." + otherMachine + ".lock");
  leaveStaleSocket(runtime + "/.talven-core-process.sock", SOCK_STREAM);
  leaveStaleSocket(runtime + "/" + activationNotificationName(), SOCK_DGRAM);
  leaveStaleSocket(activationSocket(), SOCK_DGRAM);
  {
    LeaseHolder start;
    ASSERT_EQ(start.take(), InstanceLeaseOutcome::primary);
    const auto entry = platform::statusOfPathNoFollow(activationSocket());
    EXPECT_TRUE(entry && entry->isSocket()) << "the stale socket of ours was replaced";
  }
  std::filesystem::create_directories(home + "/.local/state");
  testing::EnvironmentScope linked({{"XDG_STATE_HOME", base.file("linked-state")}});
  ASSERT_EQ(::symlink((home + "/.local/state").c_str(), base.file("linked-state").c_str()), 0);
  LeaseHolder start;
  EXPECT_EQ(start.take(), InstanceLeaseOutcome::primary);
}

// The home's state directory that a start without this XDG_STATE_HOME would
// lock in ends the start when it cannot be used, rather than leaving this
// start to lock only the place its XDG_STATE_HOME names: the two starts
// would then never meet, and each could be primary.
TEST_F(DefaultPlaceTest, AHomeStateDirectoryThatCannotBeUsedEndsTheStartWithItsReason) {
  std::filesystem::create_directories(home + "/.local/state");
  testing::writeFile(home + "/.local/state/talven", "", 0600);
  LeaseHolder start;
  testing::LogCapture log;
  EXPECT_EQ(start.take(), InstanceLeaseOutcome::unavailable);
  EXPECT_FALSE(start.lease.owns());
  EXPECT_EQ(start.lease.unavailableReason(),
            home + "/.local/state/talven is not a directory of this user closed to everyone else");
  EXPECT_FALSE(isLocked(stateLock())) << "nothing is held by a start that goes no further";
}

// The machine's tag names the machine and not the identifier it came from.
TEST(MachineTag, IsStableSixteenHexDigitsAndNeverTheIdentifier) {
  const auto tag = platform::machineTagOf("3D1219C7C4C5404AAA1F6D2A48ADFDA4\n");
  ASSERT_TRUE(tag);
  EXPECT_EQ(tag, platform::machineTagOf("3d1219c7c4c5404aaa1f6d2a48adfda4"));
  EXPECT_EQ(tag->size(), 16u);
  EXPECT_EQ(tag->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(std::string("3d1219c7c4c5404aaa1f6d2a48adfda4").find(*tag), std::string::npos);
  EXPECT_NE(tag, platform::machineTagOf("3d1219c7c4c5404aaa1f6d2a48adfda5"));
  for (const char* refused : {"", "3d1219c7", "3d1219c7c4c5404aaa1f6d2a48adfda4aa", "3d1219c7c4c5404aaa1f6d2a48adfdaz",
                              "../1219c7c4c5404aaa1f6d2a48adfda4"}) {
    EXPECT_EQ(platform::machineTagOf(refused), std::nullopt) << refused;
  }
  EXPECT_TRUE(platform::localMachineTag()) << "this machine has an identifier";
}

// A primary whose activation socket's name something else holds says so,
// and leaves it alone.
TEST_F(DefaultPlaceTest, ASquattedActivationSocketIsLoggedAndLeftAlone) {
  std::filesystem::create_directories(state + "/talven");
  ::chmod((state + "/talven").c_str(), 0700);
  testing::writeFile(activationSocket(), "squatter", 0600);
  LeaseHolder start;
  testing::LogCapture log;
  ASSERT_EQ(start.take(), InstanceLeaseOutcome::primary);
  EXPECT_EQ(log.lines(), std::vector<std::string>{kActivationSocketSquattedLine});
  EXPECT_EQ(testing::readFile(activationSocket()), "squatter");
}

// Arguments: the lock's location. The kernel refuses every read-write open
// and every mode change as a read-only mount does.
const testing::ChildTestBody kReadOnlyLock(
    "InstanceLease.readOnly", [](const std::vector<std::string>& arguments, testing::ChildReport& report) {
      reportTakeUnderRefusals(
          {{SYS_openat, EROFS, testing::SystemCallFailure::ArgumentEquals{2, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC}},
           {SYS_fchmod, EROFS, std::nullopt}},
          arguments.at(0), report);
    });

// The lock is never written, so a read-only place with the lock present
// still gives a primary; the careful checks still hold there.
TEST_F(InstanceLeaseTest, AReadOnlyPlaceWithTheLockPresentGivesAPrimary) {
  const struct {
    const char* what;
    std::optional<mode_t> lockMode;  // none: no lock file
    const char* outcome;
    std::string log;
  } cases[] = {
      {"a private lock file", 0600, "primary", ""},
      {"no lock file", std::nullopt, "unavailable",
       std::string(kInstanceLockUnavailableLine) + lockPath() + " could not be opened: Read-only file system"},
      {"a lock file that must be made private", 0644, "unavailable",
       std::string(kInstanceLockUnavailableLine) + lockPath() + " could not be made private: Read-only file system"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(lockPath().c_str());
    if (c.lockMode) testing::writeFile(lockPath(), "", *c.lockMode);
    const auto outcome = kReadOnlyLock.run({lockPath()});
    if (!outcome) continue;  // run() has failed or skipped the test, and said why
    EXPECT_EQ(outcome->report.value("outcome"), c.outcome);
    EXPECT_EQ(outcome->report.value("log"), c.log);
  }
  // A directory and a lock file that only let their owner read: as root may
  // write them anyway, this case shows something only for other users.
  testing::writeFile(lockPath(), "", 0400);
  ASSERT_EQ(::chmod(directory.path().c_str(), 0500), 0);
  LeaseHolder start;
  EXPECT_EQ(start.take(lockPath()), InstanceLeaseOutcome::primary);
  ::chmod(directory.path().c_str(), 0700);
}

TEST(ActivationNotificationName, IsThePrefixThenActivateThenTheUserId) {
  const std::string name = activationNotificationName();
  EXPECT_EQ(name, std::string(platform::kApplicationIdentifier) + ".activate." + std::to_string(::geteuid()));
}

// Only the primary answers activation, and only the lease taken at the
// default place listens for it.
TEST_F(InstanceLeaseTest, OnlyThePrimaryAtTheDefaultPlaceAnswersActivation) {
  testing::EnvironmentScope runtime({{"XDG_RUNTIME_DIR", directory.path()},
                                     {"XDG_STATE_HOME", directory.path()},
                                     {"HOME", directory.path()}});
  ASSERT_EQ(::chmod(directory.path().c_str(), 0700), 0);
  const std::string listener =
      directory.file("talven/" + activationNotificationName() + "." + platform::localMachineTag().value_or("?"));
  auto& application = platform::Application::shared();
  platform::Window main({0, 0, 10, 10}, 0);
  application.addWindow(&main);
  const MainWindowTest isMain = [&main](const platform::Window& window) { return &window == &main; };

  LeaseHolder secondary(isMain);
  main.miniaturize();
  secondary.answerActivation();
  EXPECT_TRUE(main.isMiniaturized()) << "a process without the lease ignores it";

  LeaseHolder explicitHolder(isMain);
  ASSERT_TRUE(explicitHolder.acquire(directory.file("elsewhere.lock")));
  EXPECT_FALSE(platform::pathEntryExists(listener)) << "an explicit location takes only the lock";
  explicitHolder.answerActivation();
  EXPECT_FALSE(main.isMiniaturized());

  LeaseHolder primary(isMain);
  ASSERT_TRUE(primary.acquire());
  EXPECT_TRUE(platform::pathEntryExists(listener));
  application.removeWindow(&main);
}

}  // namespace
}  // namespace talven::lifecycle
