#include "tests/support/host_sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/build_settings.h"
#include "platform/machine_identity.h"
#include "tests/support/child_process.h"

namespace talven::testing {

namespace {

int decodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::vector<std::string> environmentStrings(const std::map<std::string, std::string>& environment) {
  std::vector<std::string> strings;
  for (const auto& [name, value] : environment) strings.push_back(name + "=" + value);
  return strings;
}

}  // namespace

std::string expectQuietSuccess(const CommandResult& result, const std::string& what) {
  EXPECT_EQ(result.exitStatus, 0) << what << ": " << result.standardError;
  EXPECT_EQ(result.standardError, "") << what;
  return result.standardOutput;
}

CommandResult runCommand(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>* environment, std::chrono::milliseconds timeout) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  ChildOptions options;
  options.executable = arguments.at(0);
  options.arguments.assign(arguments.begin() + 1, arguments.end());
  if (environment != nullptr) options.environment = environmentStrings(*environment);
  options.standardOutput = out[1];
  options.standardError = err[1];
  CommandResult result;
  std::optional<ChildProcess> child;
  try {
    child.emplace(options);
  } catch (const std::runtime_error& error) {
    result.exitStatus = 127;  // what a shell reports for a program it cannot run
    result.standardError = error.what();
  }
  ::close(out[1]);
  ::close(err[1]);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (child && open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      child->signal(SIGKILL);
      break;
    }
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (auto& fd : fds) {
      if (fd.fd >= 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR))) {
        char buffer[65536];
        const ssize_t count = ::read(fd.fd, buffer, sizeof buffer);
        if (count > 0) {
          (fd.fd == out[0] ? result.standardOutput : result.standardError).append(buffer, count);
        } else if (count == 0 || errno != EINTR) {
          fd.fd = -1;
          --open;
        }
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (child) {
    if (const auto status = child->waitForExit(timeout + std::chrono::seconds(60))) result.exitStatus = decodeStatus(*status);
  }
  return result;
}

HostSandbox::HostSandbox() {
  for (const auto& directory : {home(), dataHome(), runtimeDirectory(), root() + "/tmp"}) {
    ::mkdir(directory.c_str(), 0700);
  }
  environment_ = {
      {"HOME", home()},
      {"XDG_DATA_HOME", dataHome()},
      {"XDG_RUNTIME_DIR", runtimeDirectory()},
      {"XDG_STATE_HOME", stateHome()},
      {"TMPDIR", root() + "/tmp"},
      {"PATH", "/usr/local/bin:/usr/bin:/bin"},
      {"TALVEN_NETWORKSETUP_STATE", networkSetupState()},
  };
  // Sanitizer settings travel to the host and the tools they run.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) environment_[name] = value;
  }
}

HostSandbox::~HostSandbox() {
  if (hostPid_ > 0 && !hostStatus_) {
    ::kill(hostPid_, SIGKILL);
    int status = 0;
    ::waitpid(hostPid_, &status, 0);
  }
}

bool HostSandbox::startHost(const HostStartOptions& options) {
  using Streams = HostStartOptions::Streams;
  client_.close();
  const std::string log = root() + "/host.log";
  std::vector<std::string> arguments{hostProgram_.starts_with('/') ? hostProgram_ : builtProgram(hostProgram_)};
  auto argv = cStrings(arguments);
  auto environmentCopy = environmentStrings(environment_);
  auto envp = cStrings(environmentCopy);
  int brokenPipe[2] = {-1, -1};
  if (options.streams == Streams::brokenPipe && ::pipe2(brokenPipe, O_CLOEXEC) != 0) return false;
  hostStatus_.reset();
  const pid_t parent = ::getpid();
  hostPid_ = ::fork();
  if (hostPid_ == 0) {
    endWithParent(parent);
    if (options.descriptorSoftLimit || options.descriptorHardLimit) {
      rlimit limit{};
      ::getrlimit(RLIMIT_NOFILE, &limit);
      if (options.descriptorHardLimit) limit.rlim_max = limit.rlim_cur = *options.descriptorHardLimit;
      if (options.descriptorSoftLimit) limit.rlim_cur = *options.descriptorSoftLimit;
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    }
    if (options.machineIdentifierFile || !options.readOnlyDirectories.empty()) {
      if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(125);
      if (options.machineIdentifierFile &&
          ::mount(options.machineIdentifierFile->c_str(), "/etc/machine-id", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(125);
      }
      // D-Bus's copy says the same machine, where the system has one.
      if (options.machineIdentifierFile && ::access("/var/lib/dbus/machine-id", F_OK) == 0 &&
          ::mount(options.machineIdentifierFile->c_str(), "/var/lib/dbus/machine-id", nullptr, MS_BIND, nullptr) != 0) {
        ::_exit(125);
      }
      for (const auto& directory : options.readOnlyDirectories) {
        if (::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, directory.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
          ::_exit(125);
        }
      }
    }
    if (options.streams == Streams::closed) {
      for (const int descriptor : {0, 1, 2}) ::close(descriptor);
    } else {
      const int null = ::open("/dev/null", O_RDONLY);
      const int logFile = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(null, 0);
      ::dup2(logFile, 1);
      ::dup2(options.streams == Streams::brokenPipe ? brokenPipe[1] : logFile, 2);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  // Both ends go: the host's standard error then has no reader left.
  for (const int end : brokenPipe) {
    if (end >= 0) ::close(end);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!hostIsRunning()) return false;
    struct stat info {};
    if (::lstat(socketPath().c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      if (talvenctl({"call", "endProxyLifecycleTransaction", R"({"token":"ready?"})"}).exitStatus == 0) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string HostSandbox::lockPath() const {
  return stateDirectory() + "/.talven-app-instance." + platform::localMachineTag().value_or("?") + ".lock";
}

std::string HostSandbox::activationSocketPath() const {
  return stateDirectory() + "/" + platform::kApplicationIdentifier + ".activate." + std::to_string(::geteuid()) + "." +
         platform::localMachineTag().value_or("?");
}

std::string HostSandbox::hostLog() const { return readFile(root() + "/host.log"); }

bool HostSandbox::hostIsRunning() {
  if (hostPid_ <= 0 || hostStatus_) return false;
  int status = 0;
  const pid_t done = ::waitpid(hostPid_, &status, WNOHANG);
  if (done == hostPid_) {
    hostStatus_ = decodeStatus(status);
    return false;
  }
  return true;
}

std::optional<int> HostSandbox::waitForHostExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (hostIsRunning()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return hostStatus_;
}

std::optional<int> HostSandbox::signalHostAndWait(int signal, std::chrono::milliseconds timeout) {
  if (hostIsRunning()) ::kill(hostPid_, signal);
  return waitForHostExit(timeout);
}

bool HostSandbox::quitIsRefusedWith(int signal, const std::string& alertLine) {
  ::kill(hostPid_, signal);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (hostLog().find(alertLine) == std::string::npos) {
    if (std::chrono::steady_clock::now() > deadline || !hostIsRunning()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return waitForHostExit(std::chrono::milliseconds(300)) == std::nullopt;
}

std::optional<std::optional<platform::flutter::MethodReply>> HostSandbox::call(
    const std::string& method, const platform::flutter::EncodableValue& arguments) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  if (!client_.isConnected() && !client_.connect(socketPath(), deadline)) return std::nullopt;
  const auto reply = client_.call("talven/core_process", platform::flutter::encodeMethodCall({method, arguments}),
                                  deadline);
  if (!reply) {
    client_.close();
    return std::nullopt;
  }
  if (reply->empty()) return std::optional<platform::flutter::MethodReply>();
  const auto envelope = platform::flutter::decodeEnvelope(*reply);
  if (!envelope) return std::nullopt;
  return envelope;
}

CommandResult HostSandbox::talvenctl(const std::vector<std::string>& arguments) const {
  std::vector<std::string> command{builtProgram("talvenctl")};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return runCommand(command, &environment_);
}

std::unique_ptr<HeldTransaction> HostSandbox::beginHeldTransaction() const {
  return std::make_unique<HeldTransaction>(std::vector<std::string>{builtProgram("talvenctl"), "begin", "--hold"},
                                           environment_);
}

HeldTransaction::HeldTransaction(const std::vector<std::string>& command,
                                 const std::map<std::string, std::string>& environment) {
  int input[2], output[2];
  if (::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  if (::pipe2(output, O_CLOEXEC) != 0) {
    ::close(input[0]);
    ::close(input[1]);
    throw std::runtime_error("pipe2");
  }
  ChildOptions options;
  options.executable = command.at(0);
  options.arguments.assign(command.begin() + 1, command.end());
  options.environment = environmentStrings(environment);
  options.standardOutput = output[1];
  options.inheritedDescriptors = {{input[0], STDIN_FILENO}};
  try {
    child_ = std::make_unique<ChildProcess>(options);
  } catch (...) {
    for (const int descriptor : {input[0], input[1], output[0], output[1]}) ::close(descriptor);
    throw;
  }
  ::close(input[0]);
  ::close(output[1]);
  input_ = input[1];
  // Its one line, or the end of its output when it exits without one.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  pollfd entry{output[0], POLLIN, 0};
  while (printed_.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (::poll(&entry, 1, static_cast<int>(left.count())) < 0 && errno != EINTR)) break;
    char buffer[4096];
    const ssize_t count = ::read(output[0], buffer, sizeof buffer);
    if (count == 0 || (count < 0 && errno != EINTR)) break;
    if (count > 0) printed_.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(output[0]);
  if (const auto end = printed_.find('\n'); end != std::string::npos) printed_.resize(end);
}

HeldTransaction::~HeldTransaction() {
  if (!status_) release(std::chrono::seconds(10));
  if (input_ >= 0) ::close(input_);
}

std::optional<std::string> HeldTransaction::token() const {
  // A token is a JSON text of 36 characters in quotes; anything else is not one.
  if (printed_.size() != 38 || printed_.front() != '"' || printed_.back() != '"') return std::nullopt;
  return printed_.substr(1, 36);
}

std::optional<int> HeldTransaction::release(std::chrono::milliseconds timeout) {
  if (input_ >= 0) ::close(std::exchange(input_, -1));
  if (!status_) {
    if (const auto status = child_->waitForExit(timeout)) status_ = decodeStatus(*status);
  }
  return status_;
}

void HeldTransaction::kill() {
  child_->signal(SIGKILL);
  if (const auto status = child_->waitForExit(std::chrono::seconds(30))) status_ = decodeStatus(*status);
}

bool HeldTransaction::hasExited() {
  if (!status_) {
    if (const auto status = child_->waitForExit(std::chrono::milliseconds(0))) status_ = decodeStatus(*status);
  }
  return status_.has_value();
}

std::string HostSandbox::makeRuntimeDirectory(const std::string& name, const std::string& configuration) const {
  const std::string directory = dataHome() + "/" + name;
  installStandInCore(directory, configuration);
  return directory;
}

}  // namespace talven::testing

namespace talven::testing {

pid_t HostSandbox::launchCore(const std::string& name, const std::string& configuration) const {
  const auto launched = talvenctl({"launch", makeRuntimeDirectory(name, configuration)});
  EXPECT_EQ(launched.exitStatus, 0) << launched.standardOutput << launched.standardError;
  if (launched.exitStatus != 0) return -1;
  return nlohmann::json::parse(launched.standardOutput).at("pid").get<pid_t>();
}

}  // namespace talven::testing
