#include "base/child_process.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/file_writer.h"

namespace vantrel {

namespace {

// A reader runs no program. GDCM hands a JPEG that its own codec refuses to an outside
// decoder through the shell (/usr/bin/pvrg-jpeg where it is installed), which spins for
// good on some malformed files and would get our descriptors; refused here, the file is
// refused at once with GDCM's own failure. execve and execveat fail with EPERM.
void forbidPrograms() {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return;
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  constexpr std::uint32_t refuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
  sock_filter filter[] = {
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
    BPF_STMT(BPF_RET | BPF_K, refuse),  // calls of another ABI (x86-64's i386 entry)
    BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000u, 2, 0),  // and of x32
#else
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0xffffffffu, 2, 0),
#endif
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 1, 0),
    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 0, 1),
    BPF_STMT(BPF_RET | BPF_K, refuse),
    BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program);
#endif
}

void closeFrom(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0u, 0) == 0) return;
  rlimit open{};
  const int last = ::getrlimit(RLIMIT_NOFILE, &open) == 0 && open.rlim_cur != RLIM_INFINITY
                       ? static_cast<int>(std::min<rlim_t>(open.rlim_cur, 1u << 20))
                       : 1 << 16;
  for (int fd = first; fd < last; ++fd) ::close(fd);
}

// `keep` becomes descriptor 3, the standard streams /dev/null, and nothing else stays: a
// pipe the child held open would never reach its end for the one reading it, and a
// caller reading our output sees its end when this process ends. What the codecs print
// on files they read ("Unsupported JPEG data precision 12") is not for the user either:
// what matters comes back as the child's outcome, in our words.
void keepOnly(int keep) {
  if (keep >= 0 && keep != 3 && ::dup2(keep, 3) != 3) ::_exit(4);
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
      if (fd != null) ::dup2(null, fd);
    }
    if (null > STDERR_FILENO && null != 3) ::close(null);
  }
  closeFrom(keep >= 0 ? 4 : 3);
}

void harden(int keep) {
  // No host's or sanitizer's crash handler in the child: a library's faults end it by
  // signal, and leave no core file, being expected.
  for (const int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, SIG_DFL);
  // The terminal's signals are for this process (whose handlers would clean up its
  // outputs); the child follows its end.
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, SIG_IGN);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  keepOnly(keep);
  forbidPrograms();
}

// A test's way to have every child end with a status before its answer (test builds only).
int testExitStatus() {
#ifdef VANTREL_TEST_HOOKS
  const char* status = std::getenv("VANTREL_TEST_CHILD_EXIT");
  return status != nullptr && *status != '\0' ? std::atoi(status) : -1;
#else
  return -1;
#endif
}

}  // namespace

Error cannotStartChild(std::string_view reader, const char* call) {
  return refused("cannot start the protected " + std::string(reader) +
                 " (a child process, so that a malformed file cannot stop vantrel): " + call +
                 " failed: " + std::strerror(errno));
}

std::string endedWithoutAnswer(std::string_view reader, int status) {
  const std::string how = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                          : WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                              : "status " + std::to_string(status);
  return "the protected " + std::string(reader) + " ended without an answer (" + how + "); the file is refused";
}

std::string noAnswerWithin(std::string_view reader, int seconds) {
  return "the protected " + std::string(reader) + " did not answer within " + std::to_string(seconds) +
         (seconds == 1 ? " second" : " seconds") + "; the file is refused";
}

bool killedFromOutside(int status) {
  return WIFSIGNALED(status) && (WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGTERM);
}

std::string killedTwice(std::string_view reader, int status) {
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  const std::string name = sig == SIGKILL ? "SIGKILL, " : sig == SIGTERM ? "SIGTERM, " : "";
  return "the protected " + std::string(reader) + " was killed (" + name + "signal " + std::to_string(sig) +
         ") twice while reading this file; the file was not judged";
}

Result<pid_t> forkHardened(std::string_view reader, int keep, const std::function<void(int keep)>& body) {
  const int testExit = testExitStatus();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return cannotStartChild(reader, "fork");
  if (pid == 0) {
    harden(keep);
    if (testExit >= 0) ::_exit(testExit);
    // Nothing may leave the body but by _exit: an exception would go on running the
    // parent's program in the child.
    try {
      body(keep >= 0 ? 3 : -1);
    } catch (...) {
      ::_exit(5);
    }
    ::_exit(0);
  }
  return pid;
}

int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SIGKILL;  // a status of "ended by SIGKILL"
  }
  return status;
}

// Killed first: a child done with, or useless, could otherwise be waited for for ever.
int endChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  return waitChild(pid);
}

void endChildrenAtExit(const std::vector<pid_t>& pids) {
  for (const pid_t pid : pids) ::kill(pid, SIGKILL);
  std::vector<pid_t> left = pids;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!left.empty()) {
    std::erase_if(left, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
    if (left.empty() || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool readExactly(int fd, void* to, std::size_t size) {
  auto* at = static_cast<char*>(to);
  while (size > 0) {
    const ssize_t n = ::read(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// The answer goes as its length and its bytes: one cut short is no answer.
Result<ChildReply> runInChild(std::string_view reader, const std::function<std::string()>& body,
                              const std::function<void()>& prepare) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return cannotStartChild(reader, "pipe");
  Result<pid_t> pid = forkHardened(reader, fds[1], [&](int out) {
    if (prepare) prepare();
    const std::string answer = body();
    const std::uint64_t size = answer.size();
    const std::string_view sizeBytes(reinterpret_cast<const char*>(&size), sizeof size);
    if (writeAll(out, sizeBytes) != 0 || writeAll(out, answer) != 0) ::_exit(3);
  });
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::move(pid).error();
  }
  ChildReply reply;
  std::string got;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n > 0) {
      got.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  reply.status = waitChild(*pid);
  std::uint64_t size = 0;
  if (got.size() >= sizeof size) std::memcpy(&size, got.data(), sizeof size);
  if (WIFEXITED(reply.status) && WEXITSTATUS(reply.status) == 0 && got.size() >= sizeof size &&
      got.size() - sizeof size == size) {
    reply.answered = true;
    reply.answer = got.substr(sizeof size);
  }
  return reply;
}

}  // namespace vantrel
