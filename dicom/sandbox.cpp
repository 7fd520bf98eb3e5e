#include "dicom/sandbox.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "dicom/structure.h"

namespace vantrel::dicom {

namespace {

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

// A reader runs no program. GDCM hands a JPEG that its own codec refuses to an outside
// decoder through the shell (/usr/bin/pvrg-jpeg where it is installed), which spins for
// good on some malformed files and would get our descriptors; refused here, the file is
// refused at once with GDCM's own failure. execve and execveat fail with EPERM.
void forbidProgramsInChild() {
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

// Reading in this process instead would let a malformed file stop the program: no load.
std::string cannotStartReader(const char* call) {
  return std::string(
             "cannot start the protected DICOM reader (a child process, so that a malformed file cannot "
             "stop vantrel): ") +
         call + " failed: " + std::strerror(errno);
}

std::string decodeGuarded(const FileRecord& record, float* out) {
  try {
    return decodeFile(record, out);
  } catch (const std::exception& e) {
    return std::string("cannot decode the image: ") + e.what();
  } catch (...) {
    return "cannot decode the image";
  }
}

HeaderRead headerGuarded(const fs::path& path) {
  HeaderRead read;
  try {
    read.outcome = readHeader(path, read.record, read.why);
  } catch (...) {
    read = HeaderRead{};
    read.outcome = HeaderOutcome::notDicom;
    read.why = "unreadable DICOM file";
  }
  return read;
}

// A file that stopped the child: its series, when the file names one, cannot be loaded.
HeaderRead stoppedHeader(const fs::path& path) {
  HeaderRead read;
  read.why = kGdcmStops;
  BlockFile file(path);
  StructureCheck structure(file);
  if (file.error().empty()) (void)structure.run();
  if (file.error().empty() && structure.hasMagic() && structure.seriesUid()) {
    read.outcome = HeaderOutcome::image;
    read.record.seriesUid = *structure.seriesUid();
    read.record.problem = kGdcmStops;
    read.why.clear();
  }
  return read;
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// A codec may run for ever on a crafted file (GDCM hands some JPEG to the external
// pvrg-jpeg, which can loop): each file gets a bounded share of processor time from now,
// which the programs GDCM starts inherit. Past it SIGXCPU ends the child (the file is then
// refused as one the reader stopped on) or the program it started (GDCM's decoding fails).
void limitProcessorTimeForOneFile() {
  rlim_t allowance = 30;
  if (const char* test = std::getenv("VANTREL_TEST_DECODE_SECONDS")) allowance = std::strtoul(test, nullptr, 10);
  rusage used{};
  rlimit limit{};
  if (::getrusage(RUSAGE_SELF, &used) != 0 || ::getrlimit(RLIMIT_CPU, &limit) != 0) return;
  const rlim_t now = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1;
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? now + allowance : std::min(limit.rlim_max, now + allowance);
  ::setrlimit(RLIMIT_CPU, &limit);
}

// How a child ended. One that other code reaped first counts as ended by a signal: the
// cautious reading, under which its file is refused and never read in this process.
int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return SIGKILL;
  }
  return status;
}

bool readAll(int fd, void* to, std::size_t size) {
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

// A child sends its records in chunks of about this size, not one write a file.
constexpr std::size_t kChunk = 64u << 10;
// What a reader shares with this process: the file it is on, as index * 2 + 1, or the last
// one it finished, as index * 2. The file begun and not finished by a child that died is
// the one it died on.
constexpr std::uint64_t kNothingYet = ~std::uint64_t{0} - 1;

// A child reading headers, kept from load to load: a fork copies this process's
// mappings and costs about a millisecond, as much as twenty headers.
struct Reader {
  pid_t pid = -1;
  int fd = -1;  // our end of a socket to it
  volatile std::uint64_t* on = nullptr;
  // During a load: the files [from, end) asked of it, the first not yet received.
  bool busy = false;
  std::size_t from = 0, end = 0, next = 0;
  std::string pending;  // bytes not yet parsed
};

// The child's side: requests of (first index, count, then each path as length and bytes)
// in, records out; it ends when this process closes its end (or ends).
[[noreturn]] void serveHeaders(int fd, volatile std::uint64_t* on) {
  std::vector<std::string> paths;
  std::string chunk;
  for (;;) {
    std::uint64_t head[2];
    if (!readAll(fd, head, sizeof head) || head[1] > (1u << 24)) ::_exit(0);
    paths.resize(head[1]);
    for (std::string& path : paths) {
      std::uint64_t length = 0;
      if (!readAll(fd, &length, sizeof length) || length > (1u << 20)) ::_exit(0);
      path.resize(length);
      if (!readAll(fd, path.data(), length)) ::_exit(0);
    }
    for (std::uint64_t i = 0; i < head[1]; ++i) {
      const std::uint64_t k = head[0] + i;
      *on = k * 2 + 1;
      const std::string bytes = encodeHeader(headerGuarded(paths[i]));
      const std::uint64_t size = bytes.size();
      chunk.append(reinterpret_cast<const char*>(&k), sizeof k);
      chunk.append(reinterpret_cast<const char*>(&size), sizeof size);
      chunk += bytes;
      *on = k * 2;
      if (chunk.size() >= kChunk || i + 1 == head[1]) {
        if (!writeAll(fd, chunk.data(), chunk.size())) ::_exit(3);
        chunk.clear();
      }
    }
  }
}

// The readers of one process. Forked ones inherit the object, not the children: a pool
// made in another process is let go (its sockets closed here) and started afresh.
class ReaderPool {
 public:
  ReaderPool() = default;
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;
  ~ReaderPool() { stop(); }

  // In another process the children are not ours to end: only our copies of the
  // descriptors go.
  void stop() {
    for (Reader& r : readers_) {
      if (owner_ == ::getpid()) {
        end(r);
      } else {
        ::close(r.fd);
        ::munmap(const_cast<std::uint64_t*>(r.on), sizeof(std::uint64_t));
      }
    }
    readers_.clear();
    owner_ = ::getpid();
  }

  // Signals the readers to end and goes: waiting for each to be torn down would only
  // make the program's exit slower (the system reaps them).
  void endAtExit() {
    if (owner_ != ::getpid()) return;
    for (const Reader& r : readers_) ::kill(r.pid, SIGKILL);
  }

  std::string read(const std::vector<fs::path>& paths, std::size_t count, std::vector<HeaderRead>& out);

 private:
  std::string start();
  int end(Reader& r, std::optional<int> reaped = std::nullopt);
  void ended(std::size_t j, const std::vector<fs::path>& paths, std::vector<HeaderRead>& out, std::vector<char>& have,
             std::optional<int> reaped = std::nullopt);
  bool ask(Reader& r, std::size_t from, std::size_t end, const std::vector<fs::path>& paths);
  bool parse(Reader& r, const std::vector<fs::path>& paths, std::vector<HeaderRead>& out, std::vector<char>& have);

  pid_t owner_ = ::getpid();
  std::vector<Reader> readers_;
  std::deque<std::pair<std::size_t, std::size_t>> work_;
};

std::string ReaderPool::start() {
  void* shared = ::mmap(nullptr, sizeof(std::uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return cannotStartReader("mmap");
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    const std::string error = cannotStartReader("socketpair");
    ::munmap(shared, sizeof(std::uint64_t));
    return error;
  }
  auto* on = static_cast<volatile std::uint64_t*>(shared);
  *on = kNothingYet;
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const std::string error = cannotStartReader("fork");
    ::close(fds[0]);
    ::close(fds[1]);
    ::munmap(shared, sizeof(std::uint64_t));
    return error;
  }
  if (pid == 0) {
    ::close(fds[0]);
    resetCrashHandlersInChild();
    forbidProgramsInChild();
    // It outlives loads: it keeps no descriptor of this process's (a pipe it held open
    // would never reach its end), and the terminal's signals are for this process,
    // whose end it follows.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);   // nor the standard streams: a caller reading our output
      ::dup2(null, STDOUT_FILENO);  // sees its end when this process ends
      ::close(null);
    }
    int fd = fds[1];
    if (fd != 3 && ::dup2(fd, 3) == 3) fd = 3;
    ::close_range(static_cast<unsigned>(fd) + 1, ~0u, 0);
    for (int other = 3; other < fd; ++other) ::close(other);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(sig, SIG_IGN);
    serveHeaders(fd, on);
  }
  ::close(fds[1]);
  Reader& r = readers_.emplace_back();
  r.pid = pid;
  r.fd = fds[0];
  r.on = on;
  return {};
}

// Closes our end, and ends the child unless it was reaped already (its pid may be
// another process's by now).
int ReaderPool::end(Reader& r, std::optional<int> reaped) {
  ::close(r.fd);
  if (!reaped) ::kill(r.pid, SIGKILL);  // done with, or useless: waiting for it could take for ever
  const int status = reaped ? *reaped : waitFor(r.pid);
  ::munmap(const_cast<std::uint64_t*>(r.on), sizeof(std::uint64_t));
  return status;
}

bool ReaderPool::ask(Reader& r, std::size_t from, std::size_t end, const std::vector<fs::path>& paths) {
  std::string request;
  const std::uint64_t head[2] = {from, end - from};
  request.append(reinterpret_cast<const char*>(head), sizeof head);
  for (std::size_t k = from; k < end; ++k) {
    const std::string& path = paths[k].native();
    const std::uint64_t length = path.size();
    request.append(reinterpret_cast<const char*>(&length), sizeof length);
    request += path;
  }
  *r.on = kNothingYet;
  r.busy = true;
  r.from = r.next = from;
  r.end = end;
  r.pending.clear();
  for (std::size_t at = 0; at < request.size();) {
    const ssize_t n = ::send(r.fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

// Takes in the records `r` sent; false when its bytes make no sense.
bool ReaderPool::parse(Reader& r, const std::vector<fs::path>& paths, std::vector<HeaderRead>& out,
                       std::vector<char>& have) {
  std::string_view rest = r.pending;
  std::uint64_t index = 0, size = 0;
  while (rest.size() >= 2 * sizeof index) {
    std::memcpy(&index, rest.data(), sizeof index);
    std::memcpy(&size, rest.data() + sizeof index, sizeof size);
    if (index != r.next || index >= r.end || size > (1ull << 34)) return false;
    if (rest.size() < 2 * sizeof index + size) break;
    if (!decodeHeader(rest.substr(2 * sizeof index, size), out[index])) return false;
    out[index].record.path = paths[index];
    have[index] = 1;
    ++r.next;
    rest.remove_prefix(2 * sizeof index + size);
  }
  r.pending.erase(0, r.pending.size() - rest.size());
  if (r.next == r.end) r.busy = !r.pending.empty();  // more than was asked: nonsense
  return r.next < r.end || r.pending.empty();
}

// Reader j is gone (it ended, died, or sent what makes no sense): what it was asked and
// did not send is given out again, but the file it stopped on.
void ReaderPool::ended(std::size_t j, const std::vector<fs::path>& paths, std::vector<HeaderRead>& out,
                       std::vector<char>& have, std::optional<int> reaped) {
  Reader r = std::move(readers_[j]);
  readers_.erase(readers_.begin() + static_cast<std::ptrdiff_t>(j));
  const std::uint64_t on = *r.on;
  const int status = end(r, reaped);
  if (!r.busy || r.next == r.end) return;
  if (WIFSIGNALED(status)) {
    // Only a signal (GDCM's abort) marks a file: the one begun and not finished, or else
    // the first not sent, so that every restart gets past one file at least.
    std::size_t stopped = r.next;
    if (on % 2 == 1 && on / 2 >= r.next && on / 2 < r.end) stopped = static_cast<std::size_t>(on / 2);
    out[stopped] = stoppedHeader(paths[stopped]);
    out[stopped].record.path = paths[stopped];
    have[stopped] = 1;
    // What it read but had not sent yet is read again, before and after that file.
    if (stopped + 1 < r.end) work_.emplace_front(stopped + 1, r.end);
    if (r.next < stopped) work_.emplace_front(r.next, stopped);
  } else {
    // Any other end, such as a sanitizer's exit status, leaves the rest to this process,
    // which then meets the same fault where it is reported.
    for (std::size_t k = r.next; k < r.end; ++k) {
      out[k] = headerGuarded(paths[k]);
      out[k].record.path = paths[k];
      have[k] = 1;
    }
  }
}

std::string ReaderPool::read(const std::vector<fs::path>& paths, std::size_t count, std::vector<HeaderRead>& out) {
  if (owner_ != ::getpid()) stop();
  const std::size_t n = paths.size();
  std::vector<char> have(n, 0);
  // A fork costs about what twenty headers do, and readers forked one after the other
  // start later and later: for n files about sqrt(n / 10) of them finish first. Readers
  // kept from an earlier load are all used.
  const std::size_t worthForking = std::max<std::size_t>(1, static_cast<std::size_t>(std::lround(std::sqrt(n / 10.0))));
  const std::size_t working = std::min(count, std::max(worthForking, readers_.size()));
  // Pieces of a few files, handed to whichever reader is free: one slower to start or to
  // read does not hold the others up.
  const std::size_t piece = std::clamp<std::size_t>((n + 4 * working - 1) / (4 * working), 1, 256);
  work_.clear();
  for (std::size_t from = 0; from < n; from += piece) work_.emplace_back(from, std::min(n, from + piece));
  // Readers that ended since the last load (killed from outside) are let go.
  for (std::size_t j = readers_.size(); j-- > 0;) {
    int status = 0;
    const pid_t gone = ::waitpid(readers_[j].pid, &status, WNOHANG);
    if (gone != 0) ended(j, paths, out, have, gone > 0 ? status : SIGKILL);
  }
  const auto stopAll = [&](const std::string& error) {
    for (Reader& r : readers_) end(r);
    readers_.clear();
    return error;
  };
  std::vector<pollfd> polls;
  std::vector<std::size_t> polled;
  for (;;) {
    while (!work_.empty()) {
      auto idle = std::find_if(readers_.begin(), readers_.end(), [](const Reader& r) { return !r.busy; });
      if (idle == readers_.end() && readers_.size() < std::min(count, worthForking)) {
        if (std::string error = start(); !error.empty()) {
          if (readers_.empty()) return error;
          break;  // fewer at once: the same outcome
        }
        idle = readers_.end() - 1;
      }
      if (idle == readers_.end()) break;
      const auto [from, end] = work_.front();
      work_.pop_front();
      if (!ask(*idle, from, end, paths)) ended(static_cast<std::size_t>(idle - readers_.begin()), paths, out, have);
    }
    polls.clear();
    polled.clear();
    for (std::size_t j = 0; j < readers_.size(); ++j) {
      if (!readers_[j].busy) continue;
      polls.push_back(pollfd{readers_[j].fd, POLLIN, 0});
      polled.push_back(j);
    }
    if (polls.empty()) {
      if (work_.empty()) break;
      continue;
    }
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return stopAll(cannotStartReader("poll"));
    }
    for (std::size_t p = polls.size(); p-- > 0;) {
      if (polls[p].revents == 0) continue;
      Reader& r = readers_[polled[p]];
      char buffer[65536];
      const ssize_t got = ::read(r.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        r.pending.append(buffer, static_cast<std::size_t>(got));
        if (parse(r, paths, out, have)) continue;
      }
      ended(polled[p], paths, out, have);
    }
  }
  return {};
}

std::mutex& poolInUse() {
  static std::mutex m;
  return m;
}

ReaderPool& processPool() {
  static auto* pool = [] {
    // Never destroyed (loads may run while statics go); its readers are ended at exit,
    // unless a load is still running then.
    std::atexit([] {
      std::unique_lock<std::mutex> hold(poolInUse(), std::try_to_lock);
      if (hold.owns_lock()) processPool().endAtExit();
    });
    return new ReaderPool;
  }();
  return *pool;
}

}  // namespace

unsigned defaultChildren() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 8u);
}

std::string readHeadersProtected(const std::vector<fs::path>& paths, unsigned children, std::vector<HeaderRead>& out) {
  out.assign(paths.size(), {});
  if (paths.empty()) return {};
  const std::size_t count = std::clamp<std::size_t>(children, 1, paths.size());
  // Loads at once on other threads: the one that finds the readers busy has its own.
  std::unique_lock<std::mutex> hold(poolInUse(), std::try_to_lock);
  if (hold.owns_lock()) return processPool().read(paths, count, out);
  ReaderPool own;
  return own.read(paths, count, out);
}

void stopHeaderReaders() {
  const std::lock_guard<std::mutex> hold(poolInUse());
  processPool().stop();
}

// ---- decoding ------------------------------------------------------------------------

namespace {

constexpr char kPending = 0, kDone = 'K', kFailed = 'E', kStopped = 'S';
constexpr std::uint64_t kBatchBytes = 64u << 20;

struct Slot {
  char status;
  char message[255];
  std::uint64_t offset;
};
struct SharedHeader {
  std::uint64_t current;  // the file the child is decoding
};

std::uint64_t bytesOf(const FileRecord& r) { return std::uint64_t{r.rows} * r.columns * r.frames * sizeof(float); }

}  // namespace

struct ChildDecoder::Batch {
  void* shared = nullptr;
  std::size_t bytes = 0;
  std::size_t first = 0, end = 0;
  pid_t pid = -1;
  SharedHeader& header() { return *static_cast<SharedHeader*>(shared); }
  Slot& slot(std::size_t index) {
    return static_cast<Slot*>(static_cast<void*>(static_cast<char*>(shared) + sizeof(SharedHeader)))[index - first];
  }
};

ChildDecoder::ChildDecoder(std::vector<const FileRecord*> records, unsigned children)
    : records_(std::move(records)), children_(std::max(children, 1u)) {}

ChildDecoder::~ChildDecoder() { unmapAll(); }

void ChildDecoder::unmapAll() {
  for (Batch& b : batches_) ::munmap(b.shared, b.bytes);
  batches_.clear();
}

ChildDecoder::Batch* ChildDecoder::batchOf(std::size_t index) {
  for (Batch& b : batches_) {
    if (index >= b.first && index < b.end) return &b;
  }
  return nullptr;
}

std::string ChildDecoder::decode(std::size_t index, float* out) {
  if (inParent_) return decodeGuarded(*records_[index], out);
  Batch* batch = batchOf(index);
  if (batch == nullptr || batch->slot(index).status == kPending) {
    startError_ = runBatches(index);
    if (!startError_.empty()) return startError_;
    batch = batchOf(index);
  }
  Slot& s = batch->slot(index);
  if (s.status == kStopped) return kGdcmStops;
  if (s.status == kFailed) return s.message;
  if (s.status != kDone) {
    // A sanitizer's report in the child: meet the same fault here, where it is reported.
    inParent_ = true;
    return decodeGuarded(*records_[index], out);
  }
  std::memcpy(out, static_cast<char*>(batch->shared) + s.offset, static_cast<std::size_t>(bytesOf(*records_[index])));
  return {};
}

// Decodes the files from `from` on that GDCM must decode, in up to children_ batches
// running at once; empty, or why a child could not be started.
std::string ChildDecoder::runBatches(std::size_t from) {
  unmapAll();
  const auto needsGdcm = [&](std::size_t k) { return !records_[k]->own; };
  std::size_t left = 0;
  for (std::size_t k = from; k < records_.size(); ++k) left += needsGdcm(k) ? 1 : 0;
  const std::size_t perBatch = std::max<std::size_t>(1, (left + children_ - 1) / children_);
  std::size_t next = from;
  std::string error;
  while (next < records_.size() && batches_.size() < children_ && error.empty()) {
    Batch b;
    b.first = next;
    std::size_t files = 0;
    std::uint64_t pixelBytes = 0;
    std::size_t end = next;
    for (; end < records_.size() && files < perBatch; ++end) {
      if (!needsGdcm(end)) continue;
      if (files > 0 && pixelBytes + bytesOf(*records_[end]) > kBatchBytes) break;
      pixelBytes += bytesOf(*records_[end]);
      ++files;
    }
    b.end = end;
    next = end;
    if (files == 0) break;
    const std::size_t count = b.end - b.first;
    const std::uint64_t pixelsAt = (sizeof(SharedHeader) + count * sizeof(Slot) + 63) / 64 * 64;
    b.bytes = static_cast<std::size_t>(pixelsAt + pixelBytes);
    void* shared = ::mmap(nullptr, b.bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) {
      error = cannotStartReader("mmap");
      break;
    }
    b.shared = shared;
    std::uint64_t offset = pixelsAt;
    for (std::size_t k = b.first; k < b.end; ++k) {
      b.slot(k).status = kPending;
      b.slot(k).offset = offset;
      if (needsGdcm(k)) offset += bytesOf(*records_[k]);
    }
    b.header().current = b.first;
    std::fflush(nullptr);
    b.pid = ::fork();
    if (b.pid < 0) {
      error = cannotStartReader("fork");
      ::munmap(b.shared, b.bytes);
      break;
    }
    if (b.pid == 0) {
      resetCrashHandlersInChild();
      forbidProgramsInChild();
      for (std::size_t k = b.first; k < b.end; ++k) {
        if (!needsGdcm(k)) continue;
        b.header().current = k;
        Slot& s = b.slot(k);
        limitProcessorTimeForOneFile();
        std::string problem =
            decodeGuarded(*records_[k], reinterpret_cast<float*>(static_cast<char*>(b.shared) + s.offset));
        if (problem.empty()) {
          s.status = kDone;
        } else {
          const std::size_t n = std::min(problem.size(), sizeof s.message - 1);
          problem.copy(s.message, n);
          s.message[n] = '\0';
          s.status = kFailed;
        }
      }
      ::_exit(0);
    }
    batches_.push_back(b);
  }
  for (Batch& b : batches_) {
    const int exit = waitFor(b.pid);
    if (WIFSIGNALED(exit)) {
      const std::uint64_t current = b.header().current;
      if (current >= b.first && current < b.end && b.slot(current).status == kPending)
        b.slot(current).status = kStopped;
    } else if (!WIFEXITED(exit) || WEXITSTATUS(exit) != 0) {
      inParent_ = true;  // a sanitizer's exit: the rest is decoded here
    }
  }
  if (!error.empty()) unmapAll();
  return error;
}

}  // namespace vantrel::dicom
