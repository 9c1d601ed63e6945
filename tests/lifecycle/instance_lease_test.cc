// The single-instance lease against real lock files and real processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/app_delegate.h"
#include "app/main_flutter_window.h"
#include "lifecycle/instance_lease.h"
#include "platform/application.h"
#include "platform/build_settings.h"
#include "platform/file_system.h"
#include "platform/main_queue.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/syscall_failure.h"
#include "tests/support/test_support.h"

namespace talven::app {
namespace {

class InstanceLeaseTest : public ::testing::Test {
 protected:
  std::string lockPath() const { return directory.file(".talven-app-instance.lock"); }
  testing::TemporaryDirectory directory;
};

TEST_F(InstanceLeaseTest, SecondHolderInTheSameUserIsRefusedUntilTheFirstReleases) {
  auto first = std::make_shared<AppDelegate>();
  auto second = std::make_shared<AppDelegate>();
  ASSERT_TRUE(first->acquireInstanceLease(lockPath()));
  EXPECT_TRUE(first->acquireInstanceLease(lockPath())) << "a second acquire of the holder succeeds";
  const int descriptor = first->instanceLease.descriptor();
  EXPECT_TRUE(first->acquireInstanceLease(lockPath()));
  EXPECT_EQ(first->instanceLease.descriptor(), descriptor) << "no second open";
  EXPECT_FALSE(second->acquireInstanceLease(lockPath()));
  EXPECT_EQ(second->instanceLease.descriptor(), -1);
  first->releaseInstanceLease();
  EXPECT_FALSE(first->ownsInstanceLease());
  EXPECT_TRUE(second->acquireInstanceLease(lockPath()));
  EXPECT_TRUE(testing::readFile(lockPath()).empty()) << "the lock file is never written";
}

// The primary is a real host process; the system drops its lock when it dies.
TEST_F(InstanceLeaseTest, LockOfAPrimaryKilledWithSigkillIsTakenOver) {
  testing::HostSandbox sandbox;
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  testing::EnvironmentScope state({{"XDG_STATE_HOME", sandbox.stateHome()}});
  auto delegate = std::make_shared<AppDelegate>();
  EXPECT_EQ(delegate->takeInstanceLease(), lifecycle::InstanceLeaseOutcome::secondary) << "held by a live primary";
  ::kill(sandbox.hostPid(), SIGKILL);
  ASSERT_TRUE(sandbox.waitForHostExit(10));
  const std::string lockFile = sandbox.lockPath();
  ASSERT_TRUE(platform::pathEntryExists(lockFile)) << "left behind";
  EXPECT_TRUE(delegate->acquireInstanceLease()) << "the file is reused";
}

TEST_F(InstanceLeaseTest, LockFileOfMode0644BecomesPrivate) {
  testing::writeFile(lockPath(), "", 0644);
  auto delegate = std::make_shared<AppDelegate>();
  ASSERT_TRUE(delegate->acquireInstanceLease(lockPath()));
  struct stat info {};
  ASSERT_EQ(::stat(lockPath().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST_F(InstanceLeaseTest, NewLockFileIsCreatedPrivateWhateverTheUmask) {
  const mode_t previous = ::umask(0);
  auto delegate = std::make_shared<AppDelegate>();
  const bool acquired = delegate->acquireInstanceLease(lockPath());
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
    auto delegate = std::make_shared<AppDelegate>();
    testing::LogCapture log;
    EXPECT_EQ(delegate->takeInstanceLease(path), lifecycle::InstanceLeaseOutcome::unavailable) << c.what;
    EXPECT_TRUE(log.contains(std::string(lifecycle::kInstanceLockUnavailableLine) + path + c.reason)) << c.what;
    EXPECT_EQ(delegate->instanceLease.descriptor(), -1) << c.what;
  }
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0) << "the link target is untouched";

  // A lock held by another holder is the one silent answer.
  auto holder = std::make_shared<AppDelegate>();
  ASSERT_TRUE(holder->acquireInstanceLease(lockPath()));
  auto second = std::make_shared<AppDelegate>();
  testing::LogCapture log;
  EXPECT_EQ(second->takeInstanceLease(lockPath()), lifecycle::InstanceLeaseOutcome::secondary);
  EXPECT_FALSE(log.contains(lifecycle::kInstanceLockUnavailableLine));
}

// Arguments: the system call to refuse and the lock's location.
const testing::ChildTestBody kRefusedLockStep(
    "InstanceLease.refusedStep", [](const std::vector<std::string>& arguments, testing::ChildReport& report) {
      const long call = arguments.at(0) == "flock" ? SYS_flock : SYS_fchmod;
      testing::failSystemCalls({{call, arguments.at(0) == "flock" ? ENOLCK : EPERM, std::nullopt}});
      const testing::LogCapture log;
      auto delegate = std::make_shared<AppDelegate>();
      const auto outcome = delegate->takeInstanceLease(arguments.at(1));
      report.add("outcome", outcome == lifecycle::InstanceLeaseOutcome::unavailable ? "unavailable"
                            : outcome == lifecycle::InstanceLeaseOutcome::secondary ? "secondary"
                                                                                     : "primary");
      for (const auto& line : log.lines()) report.add("log", line);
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
    const auto outcome = kRefusedLockStep.run({refusal.call, lockPath()});
    if (!outcome) continue;  // run() has failed or skipped the test, and said why
    EXPECT_EQ(outcome->report.value("outcome"), "unavailable");
    EXPECT_EQ(outcome->report.value("log"), std::string(lifecycle::kInstanceLockUnavailableLine) + lockPath() +
                                                refusal.reason);
  }
}

TEST_F(InstanceLeaseTest, LockFileOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the lock file to another user";
  testing::writeFile(lockPath(), "", 0600);
  ASSERT_EQ(::chown(lockPath().c_str(), 65534, 65534), 0);
  auto delegate = std::make_shared<AppDelegate>();
  EXPECT_EQ(delegate->takeInstanceLease(lockPath()), lifecycle::InstanceLeaseOutcome::unavailable);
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
  bool theyServe = false;
  for (int attempt = 0; attempt < 1000 && !theyServe; ++attempt) {
    const auto entry = platform::statusOfPathNoFollow(theirSocket);
    theyServe = entry && entry->isSocket() && entry->ownerId == 65534;
    if (!theyServe) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(theyServe) << "the other user's host became primary too";
  EXPECT_TRUE(ours.hostIsRunning());
  ::kill(theirs, SIGTERM);
  int status = 0;
  ::waitpid(theirs, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ActivationNotificationName, IsThePrefixThenActivateThenTheUserId) {
  const std::string name = AppDelegate::activationNotificationName();
  EXPECT_EQ(name, std::string(platform::kApplicationIdentifier) + ".activate." + std::to_string(::geteuid()));
}

// A miniaturized main window is brought back and made key; without a main
// window the first window that can become key or main is revealed.
TEST(RevealMainWindow, PrefersTheMainWindowThenAnyWindowThatCanBecomeKeyOrMain) {
  auto& application = platform::Application::shared();
  platform::Window panel({0, 0, 10, 10}, 0);
  panel.setCanBecomeKeyAndMain(false, false);
  platform::Window other({0, 0, 10, 10}, 0);
  platform::Window main({0, 0, 10, 10}, 0);
  const lifecycle::MainWindowTest isMain = [&main](const platform::Window& window) { return &window == &main; };
  main.miniaturize();
  application.addWindow(&panel);
  application.addWindow(&other);
  application.addWindow(&main);
  EXPECT_TRUE(lifecycle::revealMainWindow(application, isMain));
  EXPECT_FALSE(main.isMiniaturized());
  EXPECT_TRUE(main.isKeyWindow());
  EXPECT_FALSE(other.isKeyWindow());
  EXPECT_TRUE(application.isActive());

  application.removeWindow(&main);
  EXPECT_TRUE(lifecycle::revealMainWindow(application, isMain));
  EXPECT_TRUE(other.isKeyWindow());
  EXPECT_FALSE(panel.isKeyWindow());

  // A window that can become main, though not key, qualifies too.
  platform::Window sheetLike({0, 0, 10, 10}, 0);
  sheetLike.setCanBecomeKeyAndMain(false, true);
  application.removeWindow(&other);
  application.addWindow(&sheetLike);
  EXPECT_TRUE(lifecycle::revealMainWindow(application, isMain));
  EXPECT_TRUE(sheetLike.isKeyWindow());
  EXPECT_FALSE(panel.isKeyWindow());

  // With no window to reveal the application is still brought forward.
  application.removeWindow(&sheetLike);
  application.hide();
  EXPECT_FALSE(lifecycle::revealMainWindow(application, isMain));
  EXPECT_FALSE(application.isHidden());
  application.removeWindow(&panel);
  EXPECT_FALSE(lifecycle::revealWindow(nullptr));
}

// Only the primary answers activation, and only the lease taken at the
// default place listens for it.
TEST_F(InstanceLeaseTest, OnlyThePrimaryAtTheDefaultPlaceAnswersActivation) {
  testing::EnvironmentScope runtime({{"XDG_RUNTIME_DIR", directory.path()}, {"XDG_STATE_HOME", directory.path()}});
  ASSERT_EQ(::chmod(directory.path().c_str(), 0700), 0);
  const std::string listener = directory.file("talven/" + AppDelegate::activationNotificationName());
  auto& application = platform::Application::shared();
  MainFlutterWindow main({0, 0, 10, 10}, 0);
  application.addWindow(&main);

  auto secondary = std::make_shared<AppDelegate>();
  main.miniaturize();
  secondary->handlePrimaryInstanceActivation();
  EXPECT_TRUE(main.isMiniaturized()) << "a process without the lease ignores it";

  auto explicitHolder = std::make_shared<AppDelegate>();
  ASSERT_TRUE(explicitHolder->acquireInstanceLease(directory.file("elsewhere.lock")));
  EXPECT_FALSE(platform::pathEntryExists(listener)) << "an explicit location takes only the lock";
  explicitHolder->handlePrimaryInstanceActivation();
  EXPECT_FALSE(main.isMiniaturized());

  auto primary = std::make_shared<AppDelegate>();
  ASSERT_TRUE(primary->acquireInstanceLease());
  EXPECT_TRUE(platform::pathEntryExists(listener));
  application.removeWindow(&main);
}

TEST(ApplicationReopen, AnswersYesAndRevealsWhateverTheFlag) {
  auto delegate = std::make_shared<AppDelegate>();
  auto& application = platform::Application::shared();
  MainFlutterWindow main({0, 0, 10, 10}, 0);
  application.addWindow(&main);
  for (const bool hasVisibleWindows : {true, false}) {
    main.miniaturize();
    EXPECT_TRUE(delegate->applicationShouldHandleReopen(application, hasVisibleWindows));
    EXPECT_FALSE(main.isMiniaturized());
  }
  application.removeWindow(&main);
}

// A real second talven-host started by the same user asks this primary to
// come forward, hands nothing over and exits with status 0 within a second.
TEST(Activation, SecondHostActivatesThePrimaryAndQuits) {
  testing::HostSandbox sandbox;
  testing::EnvironmentScope runtime(
      {{"XDG_RUNTIME_DIR", sandbox.runtimeDirectory()}, {"XDG_STATE_HOME", sandbox.stateHome()}});
  auto delegate = std::make_shared<AppDelegate>();
  auto& application = platform::Application::shared();
  application.setDelegate(delegate.get());
  MainFlutterWindow main({0, 0, 10, 10}, 0);
  main.miniaturize();
  application.addWindow(&main);
  ASSERT_TRUE(delegate->acquireInstanceLease());

  auto env = sandbox.environment();
  std::atomic<bool> done = false;
  testing::CommandResult secondary;
  // A secondary that waited like a held quit (30 s) would be killed first.
  std::thread runner([&] {
    secondary = testing::runCommand({testing::builtProgram("talven-host")}, &env, 25);
    done = true;
  });
  EXPECT_TRUE(platform::runMainLoopUntil([&] { return done && !main.isMiniaturized(); }, 60));
  runner.join();
  EXPECT_EQ(secondary.exitStatus, 0) << secondary.standardError;
  EXPECT_FALSE(main.isMiniaturized());
  EXPECT_TRUE(main.isKeyWindow());
  EXPECT_TRUE(delegate->ownsInstanceLease());
  struct stat info {};
  EXPECT_NE(::lstat(sandbox.socketPath().c_str(), &info), 0) << "the secondary never makes the channel socket";
  application.removeWindow(&main);
  application.setDelegate(nullptr);
}

}  // namespace
}  // namespace talven::app
