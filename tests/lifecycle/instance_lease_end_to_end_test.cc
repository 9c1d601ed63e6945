// One primary per user on a machine, with real hosts: beside a host of the
// earlier layout, with another XDG_STATE_HOME, on two machines sharing a
// home; and what a start does with its state directory and the activation
// socket's name.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lifecycle/failure_alerts.h"
#include "lifecycle/instance_lease.h"
#include "platform/file_system.h"
#include "platform/machine_identity.h"
#include "platform/unix_socket.h"
#include "tests/support/host_sandbox.h"
#include "tests/support/test_support.h"

namespace talven::lifecycle {
namespace {

using platform::UnixSocketEntry;
using platform::UnixSocketKind;

bool sameEntry(const std::optional<platform::FileStatus>& a, const std::optional<platform::FileStatus>& b) {
  return a && b && a->device == b->device && a->inode == b->inode && a->mode == b->mode;
}

std::optional<platform::FileStatus> entryAt(const std::string& path) {
  auto status = platform::statusOfPathNoFollow(path);
  if (!status) return std::nullopt;
  return *status;
}

class InstanceLeaseEndToEndTest : public ::testing::Test {
 protected:
  std::string activationName() const { return activationNotificationName(); }
  // A start of the host that must end by itself: a secondary, or a start
  // that cannot take the lock.
  testing::CommandResult startThatEnds(const std::map<std::string, std::string>& environment) const {
    auto copy = environment;
    return testing::runCommand({testing::builtProgram("talven-host")}, &copy, std::chrono::seconds(30));
  }

  testing::HostSandbox sandbox;
};

// A host of the earlier layout kept its lock, its channel socket and its
// activation socket in the runtime directory. Beside one (here this test
// process holds them), or beside any one of its signs of life, a new start
// is secondary: it asks that host to come forward, binds nothing over its
// sockets and leaves the snapshot of that host's session alone.
TEST_F(InstanceLeaseEndToEndTest, AHostOfTheEarlierLayoutKeepsTheNewStartSecondary) {
  const std::string runtime = sandbox.runtimeDirectory();
  const std::string snapshot = sandbox.dataHome() + "/TALVEN/system_proxy.json";
  const struct {
    const char* what;
    bool lock;
    bool channel;
    bool activation;
  } cases[] = {
      {"its lock and both sockets", true, true, true},
      {"its lock alone", true, false, false},
      {"its channel socket alone, the lock file gone with a new login", false, true, false},
      {"its activation socket alone", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(sandbox.stateHome());
    for (const auto& entry : std::filesystem::directory_iterator(runtime)) std::filesystem::remove_all(entry.path());
    std::filesystem::create_directories(sandbox.dataHome() + "/TALVEN");
    testing::writeFile(snapshot, R"({"_ownedProxyHost": "127.0.0.1", "_ownedProxyPort": 7890})");

    platform::UniqueFd lock;
    if (c.lock) {
      lock = platform::UniqueFd(::open((runtime + "/.talven-app-instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
      ASSERT_TRUE(lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0);
    }
    std::optional<platform::BoundUnixSocket> channel;
    if (c.channel) {
      auto bound = platform::BoundUnixSocket::bind(sandbox.socketPath(), UnixSocketKind::stream, 0600);
      ASSERT_TRUE(bound);
      ASSERT_EQ(::listen(bound->descriptor(), 8), 0);
      channel.emplace(std::move(*bound));
    }
    std::optional<platform::BoundUnixSocket> activation;
    if (c.activation) {
      auto bound = platform::BoundUnixSocket::bind(runtime + "/" + activationName(), UnixSocketKind::datagram, 0600);
      ASSERT_TRUE(bound);
      activation.emplace(std::move(*bound));
    }
    const auto channelBefore = entryAt(sandbox.socketPath());

    const auto start = startThatEnds(sandbox.environment());
    EXPECT_EQ(start.exitStatus, 0) << start.standardError;
    EXPECT_EQ(start.standardError.find(kInstanceLockUnavailableLine), std::string::npos) << start.standardError;
    EXPECT_TRUE(platform::pathEntryExists(snapshot)) << "a secondary never reads the snapshot";
    EXPECT_FALSE(platform::pathEntryExists(sandbox.activationSocketPath())) << "no activation socket of its own";
    if (c.channel) {
      EXPECT_TRUE(sameEntry(channelBefore, entryAt(sandbox.socketPath()))) << "the channel socket was bound over";
      EXPECT_EQ(platform::inspectUnixSocketEntry(sandbox.socketPath(), UnixSocketKind::stream),
                UnixSocketEntry::answering);
    } else {
      EXPECT_FALSE(platform::pathEntryExists(sandbox.socketPath())) << "a secondary serves no channel";
    }
    if (c.activation) {
      char request[8];
      EXPECT_GE(::recv(activation->descriptor(), request, sizeof request, MSG_DONTWAIT), 0)
          << "the earlier host was asked to come forward";
    }
  }
}

// The same user with another XDG_STATE_HOME (a terminal that sets it, a
// unit that does not) and another runtime directory still meets the
// primary: in the home's state directory.
TEST_F(InstanceLeaseEndToEndTest, AStartWithAnotherStateHomeIsSecondary) {
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  auto environment = sandbox.environment();
  environment["XDG_STATE_HOME"] = sandbox.root() + "/other-state";
  environment["XDG_RUNTIME_DIR"] = sandbox.root() + "/other-runtime";
  ASSERT_EQ(::mkdir(environment["XDG_RUNTIME_DIR"].c_str(), 0700), 0);
  const auto start = startThatEnds(environment);
  EXPECT_EQ(start.exitStatus, 0) << start.standardError;
  EXPECT_TRUE(std::filesystem::is_empty(environment["XDG_RUNTIME_DIR"])) << "it served a channel of its own";
  EXPECT_TRUE(sandbox.hostIsRunning());
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
}

// A home shared by two machines (NFS): each machine has its primary, and
// neither takes the other's activation socket for a stale one of its own.
// The second machine is a host whose /etc/machine-id says another machine.
TEST_F(InstanceLeaseEndToEndTest, TwoMachinesSharingAHomeEachHaveTheirPrimary) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a host another /etc/machine-id";
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  testing::HostSandbox otherMachine;
  for (const char* shared : {"HOME", "XDG_STATE_HOME", "XDG_DATA_HOME"}) {
    otherMachine.setEnvironment(shared, sandbox.environment().at(shared));
  }
  const std::string identifier = otherMachine.root() + "/machine-id";
  testing::writeFile(identifier, "0123456789abcdef0123456789abcdef\n", 0444);
  ASSERT_TRUE(otherMachine.startHost({.machineIdentifierFile = identifier})) << otherMachine.hostLog();
  EXPECT_TRUE(sandbox.hostIsRunning());
  EXPECT_EQ(platform::inspectUnixSocketEntry(sandbox.activationSocketPath(), UnixSocketKind::datagram),
            UnixSocketEntry::answering)
      << "the first machine's activation socket was taken";
  std::size_t activationSockets = 0;
  for (const auto& entry : std::filesystem::directory_iterator(sandbox.stateDirectory())) {
    if (entry.path().filename().string().rfind(activationName() + ".", 0) == 0) ++activationSockets;
  }
  EXPECT_EQ(activationSockets, 2u) << "one activation socket for each machine";
  // The first machine's next start is still secondary.
  const auto start = startThatEnds(sandbox.environment());
  EXPECT_EQ(start.exitStatus, 0) << start.standardError;
  EXPECT_EQ(otherMachine.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << otherMachine.hostLog();
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
}

// A system without a machine identifier (a bare container) still starts:
// the machine is named by the kernel's boot identifier, which every host
// alive beside it on this machine shares.
TEST_F(InstanceLeaseEndToEndTest, AMachineWithoutAnIdentifierIsNamedByItsBoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hide the machine's identifier from a host";
  const std::string empty = sandbox.root() + "/no-machine-id";
  testing::writeFile(empty, "", 0444);
  ASSERT_TRUE(sandbox.startHost({.machineIdentifierFile = empty})) << sandbox.hostLog();
  std::string boot = testing::readFile("/proc/sys/kernel/random/boot_id");
  std::erase(boot, '-');
  const auto tag = platform::machineTagOf(boot);
  ASSERT_TRUE(tag);
  EXPECT_TRUE(std::filesystem::exists(sandbox.stateDirectory() + "/.talven-app-instance." + *tag + ".lock"))
      << sandbox.hostLog();
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
}

// What stands at the activation socket's name and is not a stale socket of
// ours is left alone, and the primary says it cannot be brought forward.
TEST_F(InstanceLeaseEndToEndTest, ASquattedActivationSocketNameIsLoggedAndLeftAlone) {
  const struct {
    const char* what;
    std::function<void(const std::string& path, const std::string& scratch)> make;
    bool needsRoot;
  } cases[] = {
      {"a file", [](const std::string& path, const std::string&) { testing::writeFile(path, "squatter", 0600); }, false},
      {"a FIFO", [](const std::string& path, const std::string&) { ::mkfifo(path.c_str(), 0600); }, false},
      {"a directory", [](const std::string& path, const std::string&) { ::mkdir(path.c_str(), 0700); }, false},
      {"a link",
       [](const std::string& path, const std::string& scratch) {
         testing::writeFile(scratch + "/target", "", 0600);
         ::symlink((scratch + "/target").c_str(), path.c_str());
       },
       false},
      {"another user's socket",
       [](const std::string& path, const std::string&) {
         const platform::UniqueFd socket(::socket(AF_UNIX, SOCK_DGRAM, 0));
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
         ::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
         ::lchown(path.c_str(), 65534, 65534);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needsRoot && ::geteuid() != 0) continue;  // only root can make an entry of another user
    testing::HostSandbox host;
    std::filesystem::create_directories(host.stateDirectory());
    ::chmod(host.stateDirectory().c_str(), 0700);
    c.make(host.activationSocketPath(), host.root());
    const auto before = entryAt(host.activationSocketPath());
    ASSERT_TRUE(host.startHost()) << host.hostLog();
    EXPECT_NE(host.hostLog().find(kActivationSocketSquattedLine), std::string::npos) << host.hostLog();
    EXPECT_TRUE(sameEntry(before, entryAt(host.activationSocketPath())));
    EXPECT_EQ(host.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << host.hostLog();
    EXPECT_TRUE(sameEntry(before, entryAt(host.activationSocketPath()))) << "its quit left it alone too";
  }
}

// A state directory restored from a backup at 0755 is the user's own: it is
// made private and the start goes on. One that others may write is not
// used, and the start ends with the reason in the log and in the alert.
TEST_F(InstanceLeaseEndToEndTest, AStateDirectoryOfOursIsMadePrivateAndOneOthersMayWriteEndsTheStart) {
  std::filesystem::create_directories(sandbox.stateDirectory());
  ASSERT_EQ(::chmod(sandbox.stateDirectory().c_str(), 0755), 0);
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  EXPECT_EQ(entryAt(sandbox.stateDirectory())->permissionBits(), 0700u);
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();

  ASSERT_EQ(::chmod(sandbox.stateDirectory().c_str(), 0775), 0);
  const auto refused = startThatEnds(sandbox.environment());
  EXPECT_EQ(refused.exitStatus, 1) << refused.standardError;
  const std::string reason = sandbox.stateDirectory() + " is not a directory of this user closed to everyone else";
  EXPECT_NE(refused.standardError.find(std::string(kInstanceLockUnavailableLine) + reason), std::string::npos)
      << refused.standardError;
  EXPECT_NE(refused.standardError.find(std::string(kInstanceLockFailureTitle) + "\n"), std::string::npos)
      << refused.standardError;
  EXPECT_NE(refused.standardError.find(std::string(kInstanceLockFailureMessage) + reason + "\n"), std::string::npos)
      << refused.standardError;
  EXPECT_EQ(entryAt(sandbox.stateDirectory())->permissionBits(), 0775u) << "a directory not used is not changed";
}

// A state directory that cannot be written, with the locks there already,
// still gives a primary: the lock is never written, so a read-only
// descriptor holds it. Root sees the directory through a read-only mount;
// another user through modes that let it read only.
TEST_F(InstanceLeaseEndToEndTest, AReadOnlyStateDirectoryWithTheLockPresentGivesAPrimary) {
  ASSERT_TRUE(sandbox.startHost()) << sandbox.hostLog();
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
  ASSERT_TRUE(platform::pathEntryExists(sandbox.lockPath()));
  testing::HostStartOptions options;
  if (::geteuid() == 0) {
    options.readOnlyDirectories = {sandbox.stateDirectory()};
  } else {
    ASSERT_EQ(::chmod(sandbox.lockPath().c_str(), 0400), 0);
    ASSERT_EQ(::chmod(sandbox.stateDirectory().c_str(), 0500), 0);
  }
  ASSERT_TRUE(sandbox.startHost(options)) << sandbox.hostLog();
  EXPECT_NE(sandbox.hostLog().find(kActivationSocketUnboundLine), std::string::npos) << sandbox.hostLog();
  EXPECT_EQ(sandbox.signalHostAndWait(SIGTERM, std::chrono::seconds(30)), 0) << sandbox.hostLog();
  ::chmod(sandbox.stateDirectory().c_str(), 0700);
}

}  // namespace
}  // namespace talven::lifecycle
