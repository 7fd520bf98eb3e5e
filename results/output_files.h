#pragma once

// The files of the `vantrel` program: a set of outputs switched into a folder as a whole,
// one run at a time; standard output with every write checked (inputs are read whole by
// base/input_file.h, which this header brings).

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <map>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_writer.h"
#include "base/input_file.h"

namespace vantrel {

/// The files a command reads, so that none of its outputs replaces one: an output is one
/// of them when it is the same file (through links, or a hard link), and two outputs are one
/// when their canonical paths are (whether or not they exist yet).
class CommandInputs {
 public:
  /// `what` names the input in messages: "the ROI document", "an image of the series".
  void add(const std::filesystem::path& path, std::string what);

  /// Refused, naming the output, the input and `option`, when `output` is an input or an
  /// output checked before; else `output` counts as checked.
  Status checkOutput(const std::filesystem::path& output, const std::string& option);

 private:
  struct Input {
    std::filesystem::path path;
    std::string what;
  };
  std::vector<Input> inputs_;
  // The inputs' file identities (device, inode), made when an output first exists.
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> identities_;
  std::size_t identified_ = 0;
  std::map<std::filesystem::path, std::string> outputs_;  // canonical path: its option
};

/// The first part of `path` (itself or a folder on its way) that is a symbolic link to
/// nothing, which no folder can be made at; none when there is none.
std::optional<std::filesystem::path> danglingLinkIn(const std::filesystem::path& path);

/// One file of a set of outputs: its name in the folder and its bytes.
struct OutputFile {
  std::string name;
  std::string bytes;
};

/// An output folder held by this run. Its lock file `.vantrel.lock` keeps other vantrel
/// runs out until this one ends. A set of outputs is written into the hidden folder
/// `.vantrel-next`, which is renamed `.vantrel-commit` once the set is whole and synced;
/// its files are then renamed into place and it is removed. A run that finds either
/// folder finishes the switch (`.vantrel-commit`) or drops the unfinished set
/// (`.vantrel-next`), and says so. A link or a file by one of these names is removed
/// itself, never followed.
class OutputFolder {
 public:
  OutputFolder() = default;
  ~OutputFolder();
  OutputFolder(OutputFolder&& other) noexcept;
  OutputFolder& operator=(OutputFolder&& other) noexcept;

  /// Creates `dir` when missing, locks it, waiting while another run holds it (saying so
  /// on `notes`), and repairs what an interrupted run left there (saying what on `notes`).
  /// `names` are the outputs of this program, whose temporary files of earlier versions
  /// are removed too. Refused, saying why, when the folder cannot be had.
  Status open(const std::filesystem::path& dir, std::vector<std::string> names, std::ostream& notes);

  /// Puts `files` in place as one set. A name may put its file in a folder of the output
  /// folder, "FOLDER/NAME" (one level; the folder is made when missing, and refused when a
  /// link or a file is in its place): staged and switched with the others, so that no
  /// interrupted run leaves one folder's outputs new and the other's old. Outputs that are symbolic links, devices or FIFOs
  /// are written through first, in place and not atomically; a folder in the place of one
  /// refuses the set before anything is written. On failure, an outputFailed Error naming
  /// the file; the other outputs are then the old ones, unless its message says otherwise.
  Status write(const std::vector<OutputFile>& files);

  const std::filesystem::path& path() const { return dir_; }

 private:
  Status openLock(std::ostream& notes);
  Status repair(std::ostream& notes);
  void close();

  std::filesystem::path dir_;
  std::vector<std::string> names_;
  int dirFd_ = -1;
  int lockFd_ = -1;
};

/// A stream buffer on a file descriptor that checks every write and keeps the first
/// failure; what is written after it is dropped.
class CheckedOutputBuffer : public std::streambuf {
 public:
  explicit CheckedOutputBuffer(int fd);
  CheckedOutputBuffer(const CheckedOutputBuffer&) = delete;
  CheckedOutputBuffer& operator=(const CheckedOutputBuffer&) = delete;

  /// Writes what is buffered and closes the descriptor. The system's reason for the first
  /// write (or the close) that failed, as an outputFailed Error.
  Status close();

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool drain();

  int fd_;
  int error_ = 0;
  bool wrote_ = false;
  char buffer_[1 << 16];
};

/// Opens /dev/null on the standard descriptors that are closed, so that no file the
/// program opens takes their place; on fd 1 read-only, so that writing output fails.
void reserveStandardDescriptors();

/// Makes SIGINT, SIGTERM and SIGHUP first remove what a write in progress has made (a
/// set of outputs being written, a temporary file; a switch of outputs under way is
/// finished first), and makes writing to a closed pipe or past the file size limit fail
/// (EPIPE, EFBIG) instead of ending the program.
void cleanUpOnInterrupt();

}  // namespace vantrel
