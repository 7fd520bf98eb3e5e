#pragma once

// Debian builds GDCM with its assertions on, and some malformed files stop the program
// inside it, or make it read out of bounds. So GDCM reads a file's header here only
// after a child process has read it (one child for all the files while none fails),
// and decodes pixels only in a child, into memory shared with it. No child, no load:
// nothing is ever read unprotected.

#include <sys/mman.h>
#include <sys/wait.h>

#include <set>

#include "io/dicom/pixels.h"

namespace vantrel::dicom {

inline constexpr const char* kGdcmStops = "the DICOM library (GDCM) stops on this file; it is malformed";

void resetCrashHandlersInChild();
/// Why the protected reader could not be started, from errno after `call` failed.
std::string cannotStartReader(const char* call);
std::string decodeGuarded(const FileRecord& record, std::vector<std::vector<float>>& planes);

// Decodes the files of the chosen series in children, a batch of files per child, into
// memory shared with this process: a fork per file would cost more than many decodes.
// A child that dies on a file marks that file, and the next child starts after it.
class ChildDecoder {
 public:
  explicit ChildDecoder(std::vector<const FileRecord*> records) : records_(std::move(records)) {}
  ChildDecoder(const ChildDecoder&) = delete;
  ChildDecoder& operator=(const ChildDecoder&) = delete;
  ~ChildDecoder() { unmap(); }

  /// Set when no child could be started: the load stops, whatever the file.
  const std::string& startError() const { return startError_; }

  /// The planes of file `index` (of the records given), or why they cannot be had.
  std::string decode(std::size_t index, std::vector<std::vector<float>>& planes) {
    if (inParent_) return decodeGuarded(*records_[index], planes);
    if (!shared_ || index < first_ || index >= end_ || slot(index).status == kPending) {
      startError_ = runBatch(index);
      if (!startError_.empty()) return startError_;
    }
    Slot& s = slot(index);
    if (s.status == kStopped) return kGdcmStops;
    if (s.status == kFailed) return s.message;
    if (s.status != kDone) {
      // A sanitizer's report in the child: meet the same fault here, where it is reported.
      inParent_ = true;
      return decodeGuarded(*records_[index], planes);
    }
    const FileRecord& record = *records_[index];
    const std::size_t pixels = static_cast<std::size_t>(record.rows) * record.columns;
    const float* data = reinterpret_cast<const float*>(static_cast<char*>(shared_) + s.offset);
    planes.assign(static_cast<std::size_t>(record.frames), {});
    for (std::size_t f = 0; f < planes.size(); ++f) planes[f].assign(data + f * pixels, data + (f + 1) * pixels);
    return {};
  }

 private:
  static constexpr char kPending = 0, kDone = 'K', kFailed = 'E', kStopped = 'S';
  static constexpr std::uint64_t kBatchBytes = 64u << 20;
  struct Slot {
    char status;
    char message[255];
    std::uint64_t offset;
  };
  struct Header {
    std::uint64_t current;  // the file the child is decoding
  };

  static std::uint64_t bytesOf(const FileRecord& r) {
    return std::uint64_t{r.rows} * r.columns * r.frames * sizeof(float);
  }
  Header& header() { return *static_cast<Header*>(shared_); }
  Slot& slot(std::size_t index) {
    return static_cast<Slot*>(static_cast<void*>(static_cast<char*>(shared_) + sizeof(Header)))[index - first_];
  }
  void unmap() {
    if (shared_) ::munmap(shared_, sharedBytes_);
    shared_ = nullptr;
  }

  // Decodes files from `from` on, as many as fit in one batch, in one child; empty, or
  // why the child could not be started.
  std::string runBatch(std::size_t from) {
    unmap();
    std::size_t end = from;
    std::uint64_t pixelBytes = 0;
    while (end < records_.size() && (end == from || pixelBytes + bytesOf(*records_[end]) <= kBatchBytes)) {
      pixelBytes += bytesOf(*records_[end]);
      ++end;
    }
    const std::size_t count = end - from;
    const std::uint64_t pixelsAt = (sizeof(Header) + count * sizeof(Slot) + 63) / 64 * 64;
    sharedBytes_ = static_cast<std::size_t>(pixelsAt + pixelBytes);
    void* shared = ::mmap(nullptr, sharedBytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return cannotStartReader("mmap");
    shared_ = shared;
    first_ = from;
    end_ = end;
    std::uint64_t offset = pixelsAt;
    for (std::size_t k = from; k < end; ++k) {
      slot(k).status = kPending;
      slot(k).offset = offset;
      offset += bytesOf(*records_[k]);
    }
    header().current = from;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
      const std::string error = cannotStartReader("fork");
      unmap();
      return error;
    }
    if (pid == 0) {
      resetCrashHandlersInChild();
      for (std::size_t k = from; k < end; ++k) {
        header().current = k;
        const FileRecord& record = *records_[k];
        std::vector<std::vector<float>> local;
        std::string problem = decodeGuarded(record, local);
        Slot& s = slot(k);
        if (problem.empty()) {
          const std::size_t pixels = static_cast<std::size_t>(record.rows) * record.columns;
          auto* out = reinterpret_cast<float*>(static_cast<char*>(shared_) + s.offset);
          for (std::size_t f = 0; f < local.size(); ++f) std::memcpy(out + f * pixels, local[f].data(), pixels * sizeof(float));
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
    int exit = 0;
    while (::waitpid(pid, &exit, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(exit)) {
      const std::uint64_t current = header().current;
      if (current >= from && current < end && slot(current).status == kPending) slot(current).status = kStopped;
    } else if (!WIFEXITED(exit) || WEXITSTATUS(exit) != 0) {
      inParent_ = true;  // a sanitizer's exit: the rest is decoded here
    }
    return {};
  }

  std::vector<const FileRecord*> records_;
  void* shared_ = nullptr;
  std::size_t sharedBytes_ = 0;
  std::size_t first_ = 0;
  std::size_t end_ = 0;
  bool inParent_ = false;
  std::string startError_;
};

/// Reads every header in a child, marking in `stopping` the files on which GDCM stops.
/// Empty, or why no child could be started.
std::string filesThatStopGdcm(const std::vector<fs::path>& paths, std::set<std::size_t>& stopping);
/// A file that stopped the child: its series, when the file names one, cannot be loaded.
HeaderOutcome stoppedHeader(const fs::path& path, FileRecord& record, std::string& why);

}  // namespace vantrel::dicom
