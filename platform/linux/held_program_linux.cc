/*
 * Pins a program file by an open descriptor, so that a later exec through /proc reaches the file
 * that was checked even if its path has since been replaced. hold() leaves either a descriptor or
 * an errno in the result, and the two path methods choose their answer by which it is.
 */
#include "platform/held_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix_call.h"
#include "platform/process_probe.h"

namespace talven::platform {

namespace {

std::string descriptorPath(const std::string& process, int descriptor) {
  return "/proc/" + process + "/fd/" + std::to_string(descriptor);
}

}  // namespace

HeldProgram HeldProgram::hold(const std::string& path) {
  HeldProgram program;
  program.path_ = path;
  if (path.empty()) {
    program.holdError_ = ENOENT;
    return program;
  }
  // O_PATH opens no content: holding needs no permission the exec would not
  // need.
  UniqueFd descriptor(retryOnInterrupt([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); }));
  if (!descriptor) {
    program.holdError_ = errno;
    return program;
  }
  // A standard stream's number would be handed to every child as that stream.
  if (descriptor.get() <= STDERR_FILENO) {
    // Takes the lowest free number from 3 up: if 0 was closed and open returned it, the program
    // moves to 3 or higher.
    descriptor = UniqueFd(::fcntl(descriptor.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!descriptor) {
      program.holdError_ = errno;
      return program;
    }
  }
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0) {
    program.holdError_ = errno;
    return program;
  }
  // O_PATH opens directories and devices too, so the type is checked here.
  if (!S_ISREG(status.st_mode)) {
    program.holdError_ = EACCES;
    return program;
  }
  program.descriptor_ = std::move(descriptor);
  return program;
}

std::string HeldProgram::programForThisProcess() const {
  return isHeld() ? descriptorPath("self", descriptor_.get()) : path_;
}

std::optional<std::string> HeldProgram::programForChildren() const {
  if (!isHeld()) return std::nullopt;
  // In a child, "self" would mean the child, so the path carries this process's id.
  return descriptorPath(std::to_string(currentProcessId()), descriptor_.get());
}

}  // namespace talven::platform
