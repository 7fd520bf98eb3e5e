#pragma once

// Debian builds GDCM with its assertions on, and some malformed files stop the program
// inside it, or make it read out of bounds. So GDCM runs only in child processes: a
// pool of them, kept from load to load, reads the headers, a few files at a time to
// whichever is free, and hands the records back through a socket; another pool, one
// per load, decodes the pixels GDCM must decode, into memory shared with this process. A child that dies on a file
// marks that file, and a new one goes on after it, so the outcome is that of one child reading every file in turn.
// A child killed from outside (SIGKILL, SIGTERM: the memory killer, another program) did
// not judge its file: the file gets one more child before it is refused as unread.
// The children and their rule (no child, or a child that ends without its answer: the file
// is refused) are base/child_process.h's.

#include <set>

#include "dicom/pixels.h"

namespace vantrel::dicom {

inline constexpr const char* kGdcmStops = "the DICOM library (GDCM) stops on this file; it is malformed";

/// How many children read at once when the caller does not say: the cores, at most 8.
unsigned defaultChildren();

/// The headers of `paths`, in their order, read by up to `children` children at once.
/// Empty, or why no child could be started.
/// The children are kept for the next load, which forks only those it lacks.
std::string readHeadersProtected(const std::vector<fs::path>& paths, unsigned children, std::vector<HeaderRead>& out);

/// Ends the kept header-reading children.
void stopHeaderReaders();

/// Decodes, in children, the files of `records` that GDCM must decode (those without
/// an own layout), up to `children` batches at once.
class ChildDecoder {
 public:
  ChildDecoder(std::vector<const FileRecord*> records, unsigned children);
  ChildDecoder(const ChildDecoder&) = delete;
  ChildDecoder& operator=(const ChildDecoder&) = delete;
  ~ChildDecoder();

  /// Set when no child could be started: the load stops, whatever the file.
  const std::string& startError() const { return startError_; }

  /// The planes of file `index` (of the records given) into `out`, frame after frame, or
  /// why they cannot be had.
  std::string decode(std::size_t index, float* out);

 private:
  struct Batch;
  std::string runBatches(std::size_t from);
  void unmapAll();
  Batch* batchOf(std::size_t index);

  std::vector<const FileRecord*> records_;
  unsigned children_;
  std::vector<Batch> batches_;
  bool inParent_ = false;
  std::string startError_;
  std::vector<char> killedOn_;  // files a child was killed from outside on
  unsigned testKillsLeft_ = 0;
};

}  // namespace vantrel::dicom
