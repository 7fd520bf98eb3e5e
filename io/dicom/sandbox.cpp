#include "io/dicom/sandbox.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "io/dicom/structure.h"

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

// Reading in this process instead would let a malformed file stop the program: no load.
std::string cannotStartReader(const char* call) {
  return std::string("cannot start the protected DICOM reader (a child process, so that a malformed file cannot "
                     "stop vantrel): ") + call + " failed: " + std::strerror(errno);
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

int waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// A child reading the headers of files [from, end), and what it has sent so far.
struct HeaderChild {
  pid_t pid = -1;
  int fd = -1;
  std::size_t from = 0, end = 0;
  std::string pending;  // bytes not yet parsed
};

// Per file, in memory shared with the children: whether a child has begun or finished
// reading it. The file begun and not finished by a child that died is the one it died on.
constexpr char kNotStarted = 0, kBegun = 1, kFinished = 2;
// A child sends its records in chunks of about this size, not one write a file.
constexpr std::size_t kChunk = 64u << 10;

}  // namespace

unsigned defaultChildren() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 8u);
}

std::string readHeadersProtected(const std::vector<fs::path>& paths, unsigned children, std::vector<HeaderRead>& out) {
  const std::size_t n = paths.size();
  out.assign(n, {});
  if (n == 0) return {};
  std::vector<char> have(n, 0);
  void* map = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return cannotStartReader("mmap");
  auto* state = static_cast<volatile char*>(map);
  struct Unmap {
    void* map;
    std::size_t n;
    ~Unmap() { ::munmap(map, n); }
  } unmap{map, n};

  std::vector<HeaderChild> active;
  const auto start = [&](std::size_t from, std::size_t end) -> std::string {
    if (from >= end) return {};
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
      std::string chunk;
      for (std::uint64_t k = from; k < end; ++k) {
        state[k] = kBegun;
        const std::string bytes = encodeHeader(headerGuarded(paths[k]));
        const std::uint64_t size = bytes.size();
        chunk.append(reinterpret_cast<const char*>(&k), sizeof k);
        chunk.append(reinterpret_cast<const char*>(&size), sizeof size);
        chunk += bytes;
        state[k] = kFinished;
        if (chunk.size() >= kChunk || k + 1 == end) {
          if (!writeAll(fds[1], chunk.data(), chunk.size())) ::_exit(3);
          chunk.clear();
        }
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    active.push_back(HeaderChild{pid, fds[0], from, end, {}});
    return {};
  };
  const auto stopAll = [&](const std::string& error) {
    for (HeaderChild& c : active) {
      ::kill(c.pid, SIGKILL);
      ::close(c.fd);
      waitFor(c.pid);
    }
    active.clear();
    return error;
  };

  const std::size_t count = std::clamp<std::size_t>(children, 1, n);
  for (std::size_t j = 0; j < count; ++j) {
    if (std::string error = start(j * n / count, (j + 1) * n / count); !error.empty()) return stopAll(error);
  }
  // Parses the records `c` sent; false when its bytes make no sense.
  const auto parse = [&](HeaderChild& c) {
    std::string_view rest = c.pending;
    std::uint64_t index = 0, size = 0;
    while (rest.size() >= 2 * sizeof index) {
      std::memcpy(&index, rest.data(), sizeof index);
      std::memcpy(&size, rest.data() + sizeof index, sizeof size);
      if (index < c.from || index >= c.end || size > (1ull << 34)) return false;
      if (rest.size() < 2 * sizeof index + size) break;
      if (!decodeHeader(rest.substr(2 * sizeof index, size), out[index])) return false;
      out[index].record.path = paths[index];
      have[index] = 1;
      rest.remove_prefix(2 * sizeof index + size);
    }
    c.pending.erase(0, c.pending.size() - rest.size());
    return true;
  };

  while (!active.empty()) {
    std::vector<pollfd> polls;
    for (const HeaderChild& c : active) polls.push_back(pollfd{c.fd, POLLIN, 0});
    if (::poll(polls.data(), polls.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return stopAll(cannotStartReader("poll"));
    }
    for (std::size_t j = polls.size(); j-- > 0;) {
      if (polls[j].revents == 0) continue;
      HeaderChild& c = active[j];
      char buffer[65536];
      const ssize_t got = ::read(c.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        c.pending.append(buffer, static_cast<std::size_t>(got));
        if (parse(c)) continue;
      }
      // The child is done, died, or sent what makes no sense.
      ::close(c.fd);
      const int status = waitFor(c.pid);
      const HeaderChild ended = std::move(c);
      active.erase(active.begin() + static_cast<std::ptrdiff_t>(j));
      if (WIFSIGNALED(status)) {
        // Only a signal (GDCM's abort) marks a file: the one begun and not finished, or
        // else the first not sent, so that every restart gets past one file at least.
        std::optional<std::size_t> stopped;
        for (std::size_t k = ended.from; k < ended.end && !stopped; ++k) {
          if (!have[k] && state[k] == kBegun) stopped = k;
        }
        for (std::size_t k = ended.from; k < ended.end && !stopped; ++k) {
          if (!have[k]) stopped = k;
        }
        if (!stopped) continue;
        out[*stopped] = stoppedHeader(paths[*stopped]);
        out[*stopped].record.path = paths[*stopped];
        have[*stopped] = 1;
        // What it read but had not sent yet is read again, before and after that file.
        std::size_t first = ended.from;
        while (first < *stopped && have[first]) ++first;
        if (std::string error = start(first, *stopped); !error.empty()) return stopAll(error);
        if (std::string error = start(*stopped + 1, ended.end); !error.empty()) return stopAll(error);
      } else {
        // Any other end, such as a sanitizer's exit status, leaves the rest to this
        // process, which then meets the same fault where it is reported.
        for (std::size_t k = ended.from; k < ended.end; ++k) {
          if (have[k]) continue;
          out[k] = headerGuarded(paths[k]);
          out[k].record.path = paths[k];
          have[k] = 1;
        }
      }
    }
  }
  return {};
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
      for (std::size_t k = b.first; k < b.end; ++k) {
        if (!needsGdcm(k)) continue;
        b.header().current = k;
        Slot& s = b.slot(k);
        limitProcessorTimeForOneFile();
        std::string problem = decodeGuarded(*records_[k], reinterpret_cast<float*>(static_cast<char*>(b.shared) + s.offset));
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
      if (current >= b.first && current < b.end && b.slot(current).status == kPending) b.slot(current).status = kStopped;
    } else if (!WIFEXITED(exit) || WEXITSTATUS(exit) != 0) {
      inParent_ = true;  // a sanitizer's exit: the rest is decoded here
    }
  }
  if (!error.empty()) unmapAll();
  return error;
}

}  // namespace vantrel::dicom
