#pragma once

// What the commands of the `vantrel` program share: refused input, alerts on stderr,
// running the plug-in through its control window, and writing the outputs.

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "analysis/match_confidence.h"
#include "base/error.h"
#include "exchange/roi_document.h"
#include "host/alerts.h"
#include "host/host.h"
#include "host/limits.h"
#include "results/kinetics.h"
#include "results/output_files.h"
#include "script/script.h"

namespace vantrel {

/// A command's failure, thrown from deep inside a command (the helpers that load a series,
/// its ROIs or a script return their values to many levels) and caught once, in
/// runVantrel, which prints the message and exits with the status.
struct CommandFailed {
  Error error;
};

[[noreturn]] inline void fail(Error error) { throw CommandFailed{std::move(error)}; }

/// The value of `result`; CommandFailed with its Error when it has none.
template <class T>
T take(Result<T> result) {
  if (!result) fail(std::move(result).error());
  return std::move(result).value();
}

/// CommandFailed with the Error of `status` when it failed.
inline void check(Status status) {
  if (!status) fail(std::move(status).error());
}

/// Standard output and error for work that runs ahead of checks which may still refuse the
/// command: what it writes is held, in the order written, until release() passes it on;
/// from then on it goes straight through. Held text that is never released is dropped, as
/// if the work had not run. Safe to write from one thread while another releases.
class HeldOutput {
 public:
  HeldOutput(std::ostream& out, std::ostream& err);
  HeldOutput(const HeldOutput&) = delete;
  HeldOutput& operator=(const HeldOutput&) = delete;
  std::ostream& out() { return outStream_; }
  std::ostream& err() { return errStream_; }
  void release();

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(HeldOutput& owner, std::ostream& to) : owner_(owner), to_(to) {}

   protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;
    int sync() override;

   private:
    HeldOutput& owner_;
    std::ostream& to_;
  };
  std::mutex mutex_;
  bool released_ = false;
  std::vector<std::pair<std::ostream*, std::string>> held_;  // in the order written
  Buffer outBuffer_, errBuffer_;
  std::ostream outStream_, errStream_;
};

/// Alerts go to stderr as "title: message".
class StreamAlerts : public AlertPresenter {
 public:
  explicit StreamAlerts(std::ostream& err) : err_(err) {}
  void runAlert(const std::string& title, const std::string& message) override {
    err_ << title << ": " << message << "\n" << std::flush;
    ++count_;
  }
  int count() const { return count_; }

 private:
  std::ostream& err_;
  int count_ = 0;
};

/// The control window's settings for one run, and the button to press.
struct PluginSettings {
  std::string direction = "entireSeries";
  bool motionCorrection = false;
  bool gradient = false;
  std::optional<float> threshold;  // none: the automatic threshold
};

struct PluginRun {
  std::string log;                                  // the log panel's text after the command
  bool nothingSelected = false;                     // no ROI of the displayed image was selected
  std::vector<MatchQualityRecorder::Step> matches;  // each motion-corrected step, as it ran
};

/// One line per doubtful copy, in image order: "warning: image 14: doubtful match (flat window)",
/// "warning: image 15: doubtful match (made from a doubtful copy, since image 14)".
void warnDoubtfulMatches(const std::vector<MatchQualityRecorder::Step>& matches, std::ostream& err);

/// Text columns padded to their headings' widths (or their widest cell), two spaces apart.
std::string alignedTable(const std::vector<std::vector<std::string>>& rows);

/// The script of one propagation: the check boxes, the threshold, the button.
Script propagationScript(const PluginSettings& settings);

/// Runs the plug-in on the host's front-most viewer as a user would: opens its control
/// window through the filter, sets the controls, presses the button (propagationScript).
/// The log is written to `out` as it grows.
PluginRun runPlugin(Host& host, const PluginSettings& settings, std::ostream& out);

struct ScriptRun {
  std::string log;                                  // the log panel's text at the end
  std::vector<int> unselectedPropagations;          // lines that propagated nothing (no ROI selected)
  Status ran;                                       // fails with the line that could not be done, if it stopped
  std::string windowState;                          // formatWindowState at the end; empty without a window
  std::vector<RoiPtr> drawn;                        // the ROIs that draw lines made
  std::vector<MatchQualityRecorder::Step> matches;  // each motion-corrected step, as it ran
};

/// Opens the plug-in's control window through the filter on the host's front-most viewer
/// and runs the script on it; the log is written to `out` as it grows.
ScriptRun runScript(Host& host, const Script& script, std::ostream& out);

/// Refused, saying why, when propagating from image `displayed` of a series of
/// `imageCount` images would need more than `budget` bytes for the copies of the image's
/// largest pencil ROI (each point is copied, and written out again, once per image).
Status checkPencilCopies(const RoiDocument& document, std::int32_t displayed, std::size_t imageCount,
                         std::uint64_t budget);

/// Refused, saying why, when propagating `document`'s selected ROI from image `displayed`
/// onto up to `targets` images would write a document the reader refuses: more ROIs than
/// a document may hold, or (estimated from the source ROI's own text) more bytes than
/// maxDocumentBytes(budget). Success when it would read back, or when nothing is selected.
Status checkDocumentGrowth(const RoiDocument& document, std::int32_t displayed, std::size_t targets,
                           std::uint64_t budget);

/// Makes sure the pictures can be drawn (preparePictures); refused, naming the overlay
/// in `dir`, when they cannot. Called before a run, so that it is not lost at the end.
void requirePictures(const std::filesystem::path& dir);

/// The names of the set that propagate and run write into their output folder.
std::vector<std::string> outputSetNames(const std::vector<std::string>& extraNames = {});

/// Each file of the series as an input of the command.
void addSeriesInputs(CommandInputs& inputs, const std::vector<ImagePtr>& images);

/// Fails (refused), before any work, when an output of the set in `dir` would replace an
/// input (CommandInputs::checkOutput).
void checkOutputFolder(CommandInputs& inputs, const std::filesystem::path& dir,
                       const std::vector<std::string>& extraNames = {});

/// Creates the output folder and holds it for this run (OutputFolder::open); waiting and
/// repairs are told on `err`. Fails (refused) when it cannot be had.
OutputFolder prepareOutputFolder(const std::filesystem::path& dir, std::ostream& err,
                                 std::vector<std::string> extraNames = {});

/// Makes log.txt, rois.json, stats.csv, kinetics.csv, overlay.png and curves.png for the folder
/// `dir` (named in a failure: outputFailed).
std::vector<OutputFile> makeOutputs(const std::filesystem::path& dir, const std::string& log,
                                    const ViewerController& viewer, const KineticsOptions& kinetics = {});

/// Makes log.txt, rois.json, stats.csv, kinetics.csv, overlay.png and curves.png and puts them into the
/// folder as one set, so that a failure or an interruption leaves the old set or the new
/// one, with `extra` files in the same set; fails (outputFailed) when they cannot be made or written.
void writeOutputs(OutputFolder& folder, const std::string& log, const ViewerController& viewer,
                  std::vector<OutputFile> extra = {}, const KineticsOptions& kinetics = {});

/// The built-in phantom, propagated with motion correction and the gradient.
int runDemo(const std::filesystem::path& outDir, std::ostream& out, std::ostream& err);
/// Writes the phantom as DICOM files into `dir`: MR images, or Enhanced MR multi-frame
/// files (one per slice location) when `enhanced`.
int runPhantom(const std::filesystem::path& dir, bool enhanced, std::ostream& err);

}  // namespace vantrel
