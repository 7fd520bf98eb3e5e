#include "io/dicom/sandbox.h"

#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>

#include "io/dicom/structure.h"

namespace vantrel::dicom {

namespace {

void readHeaderAndDiscard(const fs::path& path) {
  FileRecord record;
  std::string why;
  readHeader(path, 0, record, why);
}
}  // namespace

void resetCrashHandlersInChild() {
  // No host's or sanitizer's crash handler in the child: GDCM's faults end it by signal.
  for (const int sig : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL}) std::signal(sig, SIG_DFL);
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);  // and no core file for a fault that is expected
  // What the codecs print on files they read ("Unsupported JPEG data precision 12") is
  // not for the user: what matters comes back as the child's outcome, in our words. A
  // sanitizer's report is met again in the parent, whose stderr it reaches.
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDERR_FILENO);
    ::close(null);
  }
}

// Reading in this process instead would let a malformed file stop the program: no load.
std::string cannotStartReader(const char* call) {
  return std::string("cannot start the protected DICOM reader (a child process, so that a malformed file cannot "
                     "stop vantrel): ") + call + " failed: " + std::strerror(errno);
}

std::string decodeGuarded(const FileRecord& record, std::vector<std::vector<float>>& planes) {
  try {
    return decodeFile(record, planes);
  } catch (const std::exception& e) {
    return std::string("cannot decode the image: ") + e.what();
  } catch (...) {
    return "cannot decode the image";
  }
}

std::string filesThatStopGdcm(const std::vector<fs::path>& paths, std::set<std::size_t>& stopping) {
  std::size_t next = 0;
  while (next < paths.size()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return cannotStartReader("pipe");
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      const std::string error = cannotStartReader("fork");
      ::close(fds[0]);
      ::close(fds[1]);
      return error;
    }
    if (pid == 0) {
      ::close(fds[0]);
      resetCrashHandlersInChild();
      for (std::size_t k = next; k < paths.size(); ++k) {
        const std::uint64_t index = k;
        if (::write(fds[1], &index, sizeof index) != static_cast<ssize_t>(sizeof index)) ::_exit(3);
        readHeaderAndDiscard(paths[k]);
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    std::optional<std::uint64_t> started;
    std::uint64_t index = 0;
    for (;;) {
      const ssize_t n = ::read(fds[0], &index, sizeof index);
      if (n < 0 && errno == EINTR) continue;
      if (n != static_cast<ssize_t>(sizeof index)) break;
      started = index;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only a signal (GDCM's abort) marks the file; any other end, such as a sanitizer's
    // exit status, leaves the rest to this process, which then meets the same fault.
    if (!WIFSIGNALED(status)) break;
    if (!started || *started < next || *started >= paths.size()) break;
    stopping.insert(static_cast<std::size_t>(*started));
    next = static_cast<std::size_t>(*started) + 1;
  }
  return {};
}

HeaderOutcome stoppedHeader(const fs::path& path, FileRecord& record, std::string& why) {
  const std::string fault = kGdcmStops;
  record.path = path;
  BlockFile file(path);
  StructureCheck structure(file);
  if (file.error().empty()) (void)structure.run();
  if (file.error().empty() && structure.hasMagic() && structure.seriesUid()) {
    record.seriesUid = *structure.seriesUid();
    record.problem = fault;
    return HeaderOutcome::image;
  }
  why = fault;
  return HeaderOutcome::notDicom;
}
}  // namespace vantrel::dicom
