// A crash at a chosen moment of the desktop network settings tool's work,
// loaded into the tool with LD_PRELOAD: every run of the tool and every
// careful step inside it (a rename or unlink, GSettings' apply and sync) is
// one numbered event, counted across the runs in a directory of the test's;
// at the event the test chose, the tool and the process named as the victim
// (the host running the tool, or the host of the interface that runs it)
// are killed with SIGKILL, as a crash or a pulled plug would end them.
//
// The directory is $TALVEN_TOOL_CRASH_DIRECTORY. In it the test may write
// "crash-at" (the event's number) and "victim" (a process id, or "parent":
// whoever runs the tool, the host in a quit or a recovery); the injector
// keeps "count", appends each event to "events" and writes "fired" with the
// event it crashed at. In any other process, and without the variable, the
// functions below only pass the call on.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

// Plain storage, set by the constructor below: a global with a constructor of
// its own could be initialised after it, and lose what it set.
bool active = false;
char directoryPath[4096];

std::string readSmallFile(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return "";
  char buffer[256];
  const ssize_t count = ::read(descriptor, buffer, sizeof buffer - 1);
  ::close(descriptor);
  return count > 0 ? std::string(buffer, static_cast<std::size_t>(count)) : "";
}

void writeSmallFile(const std::string& path, const std::string& text, bool append) {
  const int descriptor =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0600);
  if (descriptor < 0) return;
  const ssize_t written = ::write(descriptor, text.data(), text.size());
  (void)written;
  ::close(descriptor);
}

long numberIn(const std::string& path) {
  const std::string text = readSmallFile(path);
  return text.empty() ? 0 : std::strtol(text.c_str(), nullptr, 10);
}

// One event: counted, journalled, and the crash when it is the chosen one.
void event(const std::string& what) {
  if (!active) return;
  const std::string directory = directoryPath;
  const long number = numberIn(directory + "/count") + 1;
  writeSmallFile(directory + "/count", std::to_string(number) + "\n", false);
  writeSmallFile(directory + "/events", std::to_string(number) + " " + what + "\n", true);
  const long chosen = numberIn(directory + "/crash-at");
  if (chosen != number || !readSmallFile(directory + "/fired").empty()) return;
  writeSmallFile(directory + "/fired", std::to_string(number) + " " + what + "\n", false);
  const std::string named = readSmallFile(directory + "/victim");
  const long victim = named.starts_with("parent") ? static_cast<long>(::getppid()) : std::strtol(named.c_str(), nullptr, 10);
  if (victim > 1) ::kill(static_cast<pid_t>(victim), SIGKILL);
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}

std::string lastComponent(const char* path) {
  if (path == nullptr) return "";
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

template <typename Function>
Function next(const char* name) {
  return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// The tool, or the KDE backend it becomes, and only when a test asked.
__attribute__((constructor)) void start() {
  const char* chosen = std::getenv("TALVEN_TOOL_CRASH_DIRECTORY");
  if (chosen == nullptr || *chosen == '\0') return;
  char executable[4096];
  const ssize_t length = ::readlink("/proc/self/exe", executable, sizeof executable - 1);
  if (length <= 0) return;
  executable[length] = '\0';
  const std::string name = lastComponent(executable);
  if (name != "talven-networksetup-desktop" && name != "talven-networksetup-kde") return;
  if (std::strlen(chosen) >= sizeof directoryPath) return;
  std::strcpy(directoryPath, chosen);
  active = true;
  if (name != "talven-networksetup-desktop") return;  // the same run, carried on in the backend
  std::string command = readSmallFile("/proc/self/cmdline");
  std::string arguments;
  for (std::size_t at = command.find('\0'); at != std::string::npos && at + 1 < command.size();) {
    const std::size_t end = command.find('\0', at + 1);
    arguments += " " + command.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
    at = end;
  }
  event("run" + arguments);
}

}  // namespace

extern "C" {

int rename(const char* from, const char* to) {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  event("before rename " + lastComponent(to));
  const int result = real(from, to);
  event("after rename " + lastComponent(to));
  return result;
}

int renameat(int fromDirectory, const char* from, int toDirectory, const char* to) {
  static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
  event("before renameat " + lastComponent(to));
  const int result = real(fromDirectory, from, toDirectory, to);
  event("after renameat " + lastComponent(to));
  return result;
}

int renameat2(int fromDirectory, const char* from, int toDirectory, const char* to, unsigned int flags) {
  static const auto real = next<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  event("before renameat2 " + lastComponent(to));
  const int result = real(fromDirectory, from, toDirectory, to, flags);
  event("after renameat2 " + lastComponent(to));
  return result;
}

int unlink(const char* path) {
  static const auto real = next<int (*)(const char*)>("unlink");
  event("before unlink " + lastComponent(path));
  const int result = real(path);
  event("after unlink " + lastComponent(path));
  return result;
}

int unlinkat(int directoryDescriptor, const char* path, int flags) {
  static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
  event("before unlinkat " + lastComponent(path));
  const int result = real(directoryDescriptor, path, flags);
  event("after unlinkat " + lastComponent(path));
  return result;
}

// GSettings' write: nothing is stored before apply, and all of it once sync
// has returned.
void g_settings_apply(void* settings) {
  static const auto real = next<void (*)(void*)>("g_settings_apply");
  event("before g_settings_apply");
  real(settings);
}

void g_settings_sync(void) {
  static const auto real = next<void (*)(void)>("g_settings_sync");
  real();
  event("after g_settings_sync");
}

}  // extern "C"
