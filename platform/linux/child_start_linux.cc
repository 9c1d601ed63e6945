// The child's side of a launch runs on the host's memory and on the calling
// thread's stack region and thread-local storage: until its exec it makes
// only raw system calls, which touch neither errno nor any lock of the C
// library, and it is built without sanitizer instrumentation, whose
// bookkeeping is the host's.
#include "platform/linux/child_start_linux.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "platform/posix_call.h"

// The C library's own entry under its second name: a sanitizer's runtime
// wraps clone to do a fork's bookkeeping in the child, which here would run
// on the host's memory and corrupt it.
extern "C" int __clone(int (*function)(void*), void* stack, int flags, void* argument, ...);

namespace talven::platform::process_detail {
namespace {

#define TALVEN_CHILD_CODE [[gnu::no_sanitize("address", "thread", "undefined")]]

#if defined(__x86_64__)
TALVEN_CHILD_CODE [[gnu::always_inline]] inline long rawSystemCall(long number, long first = 0, long second = 0,
                                                                   long third = 0, long fourth = 0) {
  long result;
  register long fourthRegister __asm__("r10") = fourth;
  __asm__ volatile("syscall"
                   : "=a"(result)
                   : "a"(number), "D"(first), "S"(second), "d"(third), "r"(fourthRegister)
                   : "rcx", "r11", "memory");
  return result;
}
#elif defined(__aarch64__)
TALVEN_CHILD_CODE [[gnu::always_inline]] inline long rawSystemCall(long number, long first = 0, long second = 0,
                                                                   long third = 0, long fourth = 0) {
  register long numberRegister __asm__("x8") = number;
  register long result __asm__("x0") = first;
  register long secondRegister __asm__("x1") = second;
  register long thirdRegister __asm__("x2") = third;
  register long fourthRegister __asm__("x3") = fourth;
  __asm__ volatile("svc 0"
                   : "+r"(result)
                   : "r"(numberRegister), "r"(secondRegister), "r"(thirdRegister), "r"(fourthRegister)
                   : "memory");
  return result;
}
#else
// Elsewhere through the C library's thin wrapper, which takes no lock but
// sets errno: the thread-local errno the child shares is the suspended
// caller's, so it is put back before anything else can read it.
TALVEN_CHILD_CODE inline long rawSystemCall(long number, long first = 0, long second = 0, long third = 0,
                                            long fourth = 0) {
  const int saved = errno;
  long result = ::syscall(number, first, second, third, fourth);
  if (result == -1) result = -errno;
  errno = saved;
  return result;
}
#endif

template <typename Pointer>
TALVEN_CHILD_CODE [[gnu::always_inline]] inline long word(Pointer* pointer) {
  return static_cast<long>(reinterpret_cast<std::uintptr_t>(pointer));
}

// The kernel's own sigaction layout (the C library's differs), with a mask
// of the 64 signals.
struct KernelSignalAction {
  void (*handler)(int) = SIG_DFL;
  unsigned long flags = 0;
  void (*restorer)() = nullptr;
  unsigned long mask = 0;
};
constexpr long kKernelSignalSetBytes = 8;
constexpr int kHighestSignal = 64;

// What getdents64 gives for each entry, before its name.
struct DirectoryEntry64 {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
};
constexpr std::size_t kDirectoryEntryNameOffset = offsetof(DirectoryEntry64, type) + 1;

// Without /proc the child walks descriptor numbers; none is above the
// kernel's default ceiling on a descriptor table unless that was raised.
constexpr long kLargestWalkedDescriptorCount = 1L << 20;
constexpr std::size_t kChildStackBytes = 64 * 1024;

struct ChildContext {
  const ChildStartPlan* plan = nullptr;
  unsigned long hardDescriptorLimit = 0;
  long walkedDescriptorCount = 0;
  // The child's one write to the host's memory: the errno of the step that
  // failed, read by the caller once the child has gone.
  volatile int failure = 0;
};

[[noreturn]] TALVEN_CHILD_CODE void failChild(ChildContext& context, long result) {
  context.failure = result < 0 ? static_cast<int>(-result) : EIO;
  for (;;) rawSystemCall(SYS_exit_group, 127);
}

// What exec keeps would otherwise reach the program: an ignored signal stays
// ignored, and a handler of the host must not run here before the exec. No
// call resets them all at once (CLONE_CLEAR_SIGHAND keeps the ignored ones),
// and asking which are not at their default costs a call each too.
TALVEN_CHILD_CODE void resetSignalDispositions() {
  const KernelSignalAction reset;
  for (int signal = 1; signal <= kHighestSignal; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    rawSystemCall(SYS_rt_sigaction, signal, word(&reset), 0, kKernelSignalSetBytes);
  }
}

TALVEN_CHILD_CODE bool parseDescriptorNumber(const char* name, long& number) {
  if (*name == '\0') return false;
  number = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9' || number > kLargestWalkedDescriptorCount * 1024) return false;
    number = number * 10 + (*name - '0');
  }
  return true;
}

// Through /proc/self/fd, which here lists the child's own table; false when
// it cannot be listed to its end.
TALVEN_CHILD_CODE bool markListedDescriptorsCloseOnExec() {
  const long listing =
      rawSystemCall(SYS_openat, AT_FDCWD, word("/proc/self/fd"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  alignas(8) char entries[4096];
  bool listed = false;
  for (;;) {
    const long count = rawSystemCall(SYS_getdents64, listing, word(entries), sizeof entries);
    if (count <= 0) {
      listed = count == 0;
      break;
    }
    for (long offset = 0; offset < count;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry64*>(entries + offset);
      offset += entry->length;
      long number = 0;
      if (parseDescriptorNumber(reinterpret_cast<const char*>(entry) + kDirectoryEntryNameOffset, number) && number > STDERR_FILENO && number != listing) {
        rawSystemCall(SYS_fcntl, number, F_SETFD, FD_CLOEXEC);
      }
    }
  }
  rawSystemCall(SYS_close, listing);
  return listed;
}

// Every host descriptor is close-on-exec already, but one opened without
// the flag (by a library, say) must not reach a child either. close_range
// marks them all at once from Linux 5.11; before 5.9 it is missing (ENOSYS),
// on 5.9 and 5.10 it refuses the flag (EINVAL), and then each is marked.
TALVEN_CHILD_CODE long markHostDescriptorsCloseOnExec(const ChildContext& context) {
  const long marked = rawSystemCall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
  if (marked != -ENOSYS && marked != -EINVAL) return marked;
  if (markListedDescriptorsCloseOnExec()) return 0;
  for (long number = STDERR_FILENO + 1; number < context.walkedDescriptorCount; ++number) {
    rawSystemCall(SYS_fcntl, number, F_SETFD, FD_CLOEXEC);
  }
  return 0;
}

TALVEN_CHILD_CODE int runChild(void* argument) {
  ChildContext& context = *static_cast<ChildContext*>(argument);
  const ChildStartPlan& plan = *context.plan;
  // Every signal is blocked, as the caller had them at the start, until
  // none of the host's handlers is left here.
  resetSignalDispositions();
  // Its own process group, so a terminal's Ctrl+C or hang-up reaches only
  // the host.
  if (const long result = rawSystemCall(SYS_setpgid, 0, 0); result != 0) failChild(context, result);
  // posix_spawn cannot set a resource limit, and lowering the host's own
  // around a spawn would fail the other threads' opens meanwhile; so the
  // child sets it on itself.
  if (plan.resetDescriptorLimit) {
    const unsigned long limit[2] = {plan.descriptorSoftLimit, context.hardDescriptorLimit};
    if (const long result = rawSystemCall(SYS_prlimit64, 0, RLIMIT_NOFILE, word(limit), 0); result != 0) {
      failChild(context, result);
    }
  }
  const int sources[] = {plan.standardInput, plan.standardOutput, plan.standardError};
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    if (sources[target] < 0) continue;
    if (const long result = rawSystemCall(SYS_dup3, sources[target], target, 0); result != target) {
      failChild(context, result);
    }
  }
  if (plan.currentDirectory != nullptr) {
    if (const long result = rawSystemCall(SYS_chdir, word(plan.currentDirectory)); result != 0) {
      failChild(context, result);
    }
  }
  if (const long result = markHostDescriptorsCloseOnExec(context); result != 0) failChild(context, result);
  const unsigned long noSignals = 0;
  rawSystemCall(SYS_rt_sigprocmask, SIG_SETMASK, word(&noSignals), 0, kKernelSignalSetBytes);
  // A path such as /proc/self/fd/N is resolved here, before the exec closes
  // the descriptor it names.
  failChild(context, rawSystemCall(SYS_execve, word(plan.executable), word(plan.argv), word(plan.envp)));
}

}  // namespace

ErrorOr<pid_t> startChild(const ChildStartPlan& plan) {
  ChildContext context;
  context.plan = &plan;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return ErrorOr<pid_t>::failure(errno);
  context.hardDescriptorLimit = limit.rlim_max;
  // Numbers up to the higher limit may be open: one opened before the soft
  // limit was lowered stays above it.
  const rlim_t highest = limit.rlim_cur == RLIM_INFINITY || limit.rlim_max == RLIM_INFINITY
                             ? RLIM_INFINITY
                             : (limit.rlim_cur > limit.rlim_max ? limit.rlim_cur : limit.rlim_max);
  context.walkedDescriptorCount =
      highest > static_cast<rlim_t>(kLargestWalkedDescriptorCount) ? kLargestWalkedDescriptorCount
                                                                    : static_cast<long>(highest);

  // The child runs here, below the caller's frame, while the caller waits.
  alignas(64) unsigned char stack[kChildStackBytes];
  // No signal may reach the child before its dispositions are reset: a host
  // handler would run on the child's stack and on the host's memory. The C
  // library's own call leaves two signals of its own unblocked.
  const unsigned long allSignals = ~0UL;
  unsigned long previous = 0;
  rawSystemCall(SYS_rt_sigprocmask, SIG_SETMASK, word(&allSignals), word(&previous), kKernelSignalSetBytes);
  const pid_t pid = ::__clone(runChild, stack + sizeof stack, CLONE_VM | CLONE_VFORK | SIGCHLD, &context);
  const int startError = errno;
  rawSystemCall(SYS_rt_sigprocmask, SIG_SETMASK, word(&previous), 0, kKernelSignalSetBytes);
  if (pid < 0) return ErrorOr<pid_t>::failure(startError);
  // The caller resumes once the child has run its program or ended.
  if (const int failure = context.failure; failure != 0) {
    retryOnInterrupt([&] { return ::waitpid(pid, nullptr, 0); });
    return ErrorOr<pid_t>::failure(failure);
  }
  return pid;
}

}  // namespace talven::platform::process_detail
