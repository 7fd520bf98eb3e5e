#include "dicom/sandbox.h"

#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "base/child_process.h"
#include "base/file_writer.h"
#include "dicom/structure.h"

namespace vantrel::dicom {

namespace {

constexpr std::string_view kReader = "DICOM reader";

std::string cannotStartReader(const char* call) { return cannotStartChild(kReader, call).message; }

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

// A file that stopped the child, or that it ended on without an answer: its series, when
// the file names one, cannot be loaded.
HeaderRead refusedHeader(const fs::path& path, const std::string& why) {
  HeaderRead read;
  read.why = why;
  BlockFile file(path);
  StructureCheck structure(file);
  if (file.error().empty()) (void)structure.run();
  if (file.error().empty() && structure.hasMagic() && structure.seriesUid()) {
    read.outcome = HeaderOutcome::image;
    read.record.seriesUid = *structure.seriesUid();
    read.record.problem = why;
    read.why.clear();
  }
  return read;
}

// GDCM may run for ever on a crafted file, on its header or in a codec (it hands some JPEG
// to the external pvrg-jpeg, which can loop): each file gets a bounded share of processor
// time from now, which the programs GDCM starts inherit. Past it SIGXCPU ends the child
// (the file is then refused as one the reader stopped on) or the program it started
// (GDCM's decoding fails).
void limitProcessorTimeForOneFile() {
  rlim_t allowance = 30;
#ifdef VANTREL_TEST_HOOKS
  if (const char* test = std::getenv("VANTREL_TEST_DECODE_SECONDS")) allowance = std::strtoul(test, nullptr, 10);
#endif
  rusage used{};
  rlimit limit{};
  if (::getrusage(RUSAGE_SELF, &used) != 0 || ::getrlimit(RLIMIT_CPU, &limit) != 0) return;
  const rlim_t now = static_cast<rlim_t>(used.ru_utime.tv_sec + used.ru_stime.tv_sec) + 1;
  // Below a hard limit of the user's, which ends a process by SIGKILL, taken as a kill
  // from outside: SIGXCPU says the file spent it.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY
                       ? now + allowance
                       : std::min(limit.rlim_max > 1 ? limit.rlim_max - 1 : limit.rlim_max, now + allowance);
  ::setrlimit(RLIMIT_CPU, &limit);
}

#ifdef VANTREL_TEST_HOOKS
// Test hook: VANTREL_TEST_KILL_READERS=<headers|decoding>:<n> has the first n children of
// that kind forked in a load killed (SIGKILL) at their first file, as another program or
// the system's memory killer would.
unsigned testKills(std::string_view kind) {
  const char* wanted = std::getenv("VANTREL_TEST_KILL_READERS");
  if (wanted == nullptr) return 0;
  const std::string_view w = wanted;
  if (w.substr(0, kind.size()) != kind || w.size() <= kind.size() || w[kind.size()] != ':') return 0;
  return static_cast<unsigned>(std::strtoul(wanted + kind.size() + 1, nullptr, 10));
}
void killedFirstForTest(bool& kill) {
  if (kill) {
    kill = false;
    ::raise(SIGKILL);
  }
}
// Test hook: VANTREL_TEST_STALL_HEADERS=<sleep|spin> has a header reader on the first file
// of a load wait for ever or spin, as one stuck in a library would.
void stalledForTest(std::uint64_t file) {
  const char* how = std::getenv("VANTREL_TEST_STALL_HEADERS");
  if (how == nullptr || file != 0) return;
  if (std::string_view(how) == "spin") {
    volatile unsigned long turns = 0;
    for (;;) turns = turns + 1;
  }
  if (std::string_view(how) == "sleep") {
    for (;;) ::pause();
  }
}
// Test hook: VANTREL_TEST_HEADER_WAIT_SECONDS=<n> sets how long a header reader may go
// without a sign of progress.
int headerWaitSeconds() {
  const char* test = std::getenv("VANTREL_TEST_HEADER_WAIT_SECONDS");
  return test != nullptr && *test != '\0' ? std::atoi(test) : 45;
}
#else
constexpr unsigned testKills(std::string_view) { return 0; }
void killedFirstForTest(bool) {}
void stalledForTest(std::uint64_t) {}
constexpr int headerWaitSeconds() { return 45; }
#endif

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
  std::atomic<std::uint64_t>* on = nullptr;
  // During a load: the files [from, end) asked of it, the first not yet received.
  bool busy = false;
  std::size_t from = 0, end = 0, next = 0;
  std::string pending;  // bytes not yet parsed
  // Its last sign of progress (a file begun or finished, bytes sent) and when we saw it.
  std::uint64_t seenOn = kNothingYet;
  std::chrono::steady_clock::time_point seenAt;
};

// How a reader was let go: it ended (or died) by itself, it sent what makes no sense, or
// it went without progress for too long. In the last two it was ended here.
enum class Gone { ended, nonsense, stalled };

// The child's side: requests of (first index, count, then each path as length and bytes)
// in, records out; it ends when this process closes its end (or ends).
[[noreturn]] void serveHeaders(int fd, std::atomic<std::uint64_t>* on, bool killedForTest) {
  std::vector<std::string> paths;
  std::string chunk;
  for (;;) {
    std::uint64_t head[2];
    if (!readExactly(fd, head, sizeof head) || head[1] > (1u << 24)) ::_exit(0);
    paths.resize(head[1]);
    for (std::string& path : paths) {
      std::uint64_t length = 0;
      if (!readExactly(fd, &length, sizeof length) || length > (1u << 20)) ::_exit(0);
      path.resize(length);
      if (!readExactly(fd, path.data(), length)) ::_exit(0);
    }
    for (std::uint64_t i = 0; i < head[1]; ++i) {
      const std::uint64_t k = head[0] + i;
      on->store(k * 2 + 1);
      killedFirstForTest(killedForTest);
      limitProcessorTimeForOneFile();
      stalledForTest(k);
      const std::string bytes = encodeHeader(headerGuarded(paths[i]));
      const std::uint64_t size = bytes.size();
      chunk.append(reinterpret_cast<const char*>(&k), sizeof k);
      chunk.append(reinterpret_cast<const char*>(&size), sizeof size);
      chunk += bytes;
      on->store(k * 2);
      if (chunk.size() >= kChunk || i + 1 == head[1]) {
        if (writeAll(fd, chunk) != 0) ::_exit(3);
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
        ::munmap(r.on, sizeof *r.on);
      }
    }
    readers_.clear();
    owner_ = ::getpid();
  }

  // Ends and reaps the readers: the program leaves no child behind.
  void endAtExit() {
    if (owner_ != ::getpid()) return;
    std::vector<pid_t> pids;
    for (const Reader& r : readers_) pids.push_back(r.pid);
    endChildrenAtExit(pids);
  }

  std::string read(const std::vector<fs::path>& paths, std::size_t count, std::vector<HeaderRead>& out);

 private:
  std::string start();
  int end(Reader& r, std::optional<int> reaped = std::nullopt);
  void ended(std::size_t j, const std::vector<fs::path>& paths, std::vector<HeaderRead>& out, std::vector<char>& have,
             std::optional<int> reaped = std::nullopt, Gone how = Gone::ended);
  bool ask(Reader& r, std::size_t from, std::size_t end, const std::vector<fs::path>& paths);
  bool parse(Reader& r, const std::vector<fs::path>& paths, std::vector<HeaderRead>& out, std::vector<char>& have);

  pid_t owner_ = ::getpid();
  std::vector<Reader> readers_;
  std::deque<std::pair<std::size_t, std::size_t>> work_;
  std::vector<char> killedOn_;  // files of this load a reader was killed from outside on
  unsigned testKillsLeft_ = 0;
};

std::string ReaderPool::start() {
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "shared between processes");
  void* shared =
      ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return cannotStartReader("mmap");
  auto* on = new (shared) std::atomic<std::uint64_t>(kNothingYet);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    const std::string error = cannotStartReader("socketpair");
    ::munmap(shared, sizeof *on);
    return error;
  }
  // It outlives loads, and ends when this process closes its end of the socket.
  const bool killedForTest = testKillsLeft_ > 0;
  if (killedForTest) --testKillsLeft_;
  Result<pid_t> pid =
      forkHardened(kReader, fds[1], [on, killedForTest](int fd) { serveHeaders(fd, on, killedForTest); });
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    ::munmap(shared, sizeof *on);
    return pid.error().message;
  }
  Reader& r = readers_.emplace_back();
  r.pid = *pid;
  r.fd = fds[0];
  r.on = on;
  return {};
}

// Closes our end, and ends the child unless it was reaped already (its pid may be
// another process's by now).
int ReaderPool::end(Reader& r, std::optional<int> reaped) {
  ::close(r.fd);
  const int status = reaped ? *reaped : endChild(r.pid);
  ::munmap(r.on, sizeof *r.on);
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
  r.on->store(kNothingYet);
  r.busy = true;
  r.from = r.next = from;
  r.end = end;
  r.pending.clear();
  r.seenOn = kNothingYet;
  r.seenAt = std::chrono::steady_clock::now();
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

// Reader j is gone (`how`): what it was asked and did not send is given out again, but the
// file it stopped on, unless it was killed from outside, the first time on that file.
void ReaderPool::ended(std::size_t j, const std::vector<fs::path>& paths, std::vector<HeaderRead>& out,
                       std::vector<char>& have, std::optional<int> reaped, Gone how) {
  Reader r = std::move(readers_[j]);
  readers_.erase(readers_.begin() + static_cast<std::ptrdiff_t>(j));
  const std::uint64_t on = r.on->load();
  const int status = end(r, reaped);
  if (!r.busy || r.next == r.end) return;
  if (!WIFSIGNALED(status) && kReadsHereWhenChildEnds) {
    // A sanitizer's exit status: the rest is read here, which meets the same fault where
    // it is reported.
    for (std::size_t k = r.next; k < r.end; ++k) {
      out[k] = headerGuarded(paths[k]);
      out[k].record.path = paths[k];
      have[k] = 1;
    }
    return;
  }
  // One file is refused: the one begun and not finished, or else the first not sent, so
  // that every restart gets past one file at least. A signal there is GDCM's abort.
  std::size_t stopped = r.next;
  if (on % 2 == 1 && on / 2 >= r.next && on / 2 < r.end) stopped = static_cast<std::size_t>(on / 2);
  const bool killed = how == Gone::ended && killedFromOutside(status);
  if (killed && !killedOn_[stopped]) {
    killedOn_[stopped] = 1;
    work_.emplace_front(r.next, r.end);
    return;
  }
  out[stopped] = refusedHeader(paths[stopped], how == Gone::stalled  ? noAnswerWithin(kReader, headerWaitSeconds())
                                               : killed              ? killedTwice(kReader, status)
                                               : WIFSIGNALED(status) ? kGdcmStops
                                                                     : endedWithoutAnswer(kReader, status));
  out[stopped].record.path = paths[stopped];
  have[stopped] = 1;
  // What it read but had not sent yet is read again, before and after that file.
  if (stopped + 1 < r.end) work_.emplace_front(stopped + 1, r.end);
  if (r.next < stopped) work_.emplace_front(r.next, stopped);
}

std::string ReaderPool::read(const std::vector<fs::path>& paths, std::size_t count, std::vector<HeaderRead>& out) {
  if (owner_ != ::getpid()) stop();
  // Readers left busy by a load that stopped half way (an exception) would answer that
  // load, or wait for a request while we wait for their answer: they are let go.
  for (std::size_t j = readers_.size(); j-- > 0;) {
    if (!readers_[j].busy) continue;
    end(readers_[j]);
    readers_.erase(readers_.begin() + static_cast<std::ptrdiff_t>(j));
  }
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
  killedOn_.assign(n, 0);
  testKillsLeft_ = testKills("headers");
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
  const std::chrono::seconds wait(headerWaitSeconds());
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
    // Bounded: a reader stuck in a library, neither answering nor ending, must not hold
    // the load (and the program) for good.
    auto due = std::chrono::steady_clock::time_point::max();
    for (const std::size_t j : polled) due = std::min(due, readers_[j].seenAt + wait);
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - std::chrono::steady_clock::now());
    const int timeout = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, 60'000));
    if (::poll(polls.data(), polls.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      return stopAll(cannotStartReader("poll"));
    }
    const auto now = std::chrono::steady_clock::now();
    for (std::size_t p = polls.size(); p-- > 0;) {
      Reader& r = readers_[polled[p]];
      if (const std::uint64_t on = r.on->load(); on != r.seenOn) {
        r.seenOn = on;
        r.seenAt = now;
      }
      if (polls[p].revents == 0) {
        if (now - r.seenAt >= wait) ended(polled[p], paths, out, have, std::nullopt, Gone::stalled);
        continue;
      }
      char buffer[65536];
      const ssize_t got = ::read(r.fd, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        r.seenAt = now;
        r.pending.append(buffer, static_cast<std::size_t>(got));
        if (parse(r, paths, out, have)) continue;
        ended(polled[p], paths, out, have, std::nullopt, Gone::nonsense);
        continue;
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

constexpr char kPending = 0, kDone = 'K', kFailed = 'E', kStopped = 'S', kKilled = 'X';
constexpr std::uint64_t kBatchBytes = 64u << 20;

// A batch's shared memory: this header, a slot per file, then the pixels.
struct Slot {
  std::atomic<char> status{kPending};
  char message[255] = {};
  std::uint64_t offset = 0;
};
struct SharedHeader {
  std::atomic<std::uint64_t> current{0};  // the file the child is decoding
};
static_assert(std::atomic<char>::is_always_lock_free && std::atomic<std::uint64_t>::is_always_lock_free,
              "shared between processes");

std::uint64_t bytesOf(const FileRecord& r) { return std::uint64_t{r.rows} * r.columns * r.frames * sizeof(float); }

}  // namespace

struct ChildDecoder::Batch {
  void* shared = nullptr;
  std::size_t bytes = 0;
  std::size_t first = 0, end = 0;
  pid_t pid = -1;
  int status = 0;  // how its child ended
  SharedHeader& header() { return *static_cast<SharedHeader*>(shared); }
  Slot& slot(std::size_t index) {
    return static_cast<Slot*>(static_cast<void*>(static_cast<char*>(shared) + sizeof(SharedHeader)))[index - first];
  }
};

ChildDecoder::ChildDecoder(std::vector<const FileRecord*> records, unsigned children)
    : records_(std::move(records)),
      children_(std::max(children, 1u)),
      killedOn_(records_.size(), 0),
      testKillsLeft_(testKills("decoding")) {}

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
  if (batch->slot(index).status == kKilled && !killedOn_[index]) {
    // Killed from outside: the file gets a new child, once.
    killedOn_[index] = 1;
    startError_ = runBatches(index);
    if (!startError_.empty()) return startError_;
    batch = batchOf(index);
  }
  Slot& s = batch->slot(index);
  if (s.status == kKilled) return killedTwice(kReader, batch->status);
  if (s.status == kStopped) return kGdcmStops;
  if (s.status == kFailed) return s.message;
  if (s.status != kDone) {
    if (!kReadsHereWhenChildEnds) return endedWithoutAnswer(kReader, batch->status);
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
    new (shared) SharedHeader;
    std::uint64_t offset = pixelsAt;
    for (std::size_t k = b.first; k < b.end; ++k) {
      new (&b.slot(k)) Slot;
      b.slot(k).offset = offset;
      if (needsGdcm(k)) offset += bytesOf(*records_[k]);
    }
    b.header().current = b.first;
    bool killedForTest = testKillsLeft_ > 0;
    if (killedForTest) --testKillsLeft_;
    Result<pid_t> pid = forkHardened(kReader, -1, [&](int) {
      for (std::size_t k = b.first; k < b.end; ++k) {
        if (!needsGdcm(k)) continue;
        b.header().current = k;
        killedFirstForTest(killedForTest);
        Slot& s = b.slot(k);
        limitProcessorTimeForOneFile();
        std::string problem =
            decodeGuarded(*records_[k], reinterpret_cast<float*>(static_cast<char*>(b.shared) + s.offset));
        if (!problem.empty()) {
          const std::size_t n = std::min(problem.size(), sizeof s.message - 1);
          problem.copy(s.message, n);
          s.message[n] = '\0';
        }
        s.status = problem.empty() ? kDone : kFailed;  // after the message, which it publishes
      }
    });
    if (!pid) {
      error = pid.error().message;
      ::munmap(b.shared, b.bytes);
      break;
    }
    b.pid = *pid;
    batches_.push_back(b);
  }
  for (Batch& b : batches_) {
    b.status = waitChild(b.pid);
    if (WIFSIGNALED(b.status)) {
      const std::uint64_t current = b.header().current;
      if (current >= b.first && current < b.end && b.slot(current).status == kPending)
        b.slot(current).status = killedFromOutside(b.status) ? kKilled : kStopped;
    } else if (kReadsHereWhenChildEnds && (!WIFEXITED(b.status) || WEXITSTATUS(b.status) != 0)) {
      inParent_ = true;  // a sanitizer's exit: the rest is decoded here
    }
  }
  if (!error.empty()) unmapAll();
  return error;
}

}  // namespace vantrel::dicom
