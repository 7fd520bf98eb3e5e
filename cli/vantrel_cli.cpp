/*
 * Parses a command line with CLI11, runs the one subcommand it names and returns an exit status.
 * runVantrel is the way in: it calls runCommand, which declares the options, parses and
 * dispatches, and it turns a refusal raised anywhere below with fail, check or take into a message
 * on the error stream and a status. The commands propagate, run, stats, export and pk share one
 * path: readStudy loads the series and its ROI document together, output paths are checked against
 * the inputs, makeViewer applies the document to the images, and results come from that viewer.
 * Checks that can refuse are placed early, so that a mistake costs neither a long run nor a
 * half-written output.
 */
#include "cli/vantrel_cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <ostream>
#include <sstream>
#include <ctime>

#include "analysis/template_matching_kernels.h"
#include "base/display_text.h"
#include "base/threads.h"
#include "cli/commands.h"
#include "cli/pacs_commands.h"
#include "cli/pk_commands.h"
#include "cli/results_dicom.h"
#include "cli/run_command.h"
#include "dicom/series.h"
#include "exchange/imagej_roiset.h"
#include "exchange/roi_document.h"
#include "exchange/roi_formats.h"
#include "exchange/rtstruct.h"
#include "host/numbers.h"
#include "net/pacs_node.h"
#include "plugin/vantrelFilter.h"
#include "results/output_files.h"
#include "results/pictures.h"
#include "results/pk_series.h"
#include "results/roi_statistics.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

// Compares the address of the stream, not its type: a caller that passes a string stream gets
// false even when the process's own stderr is a terminal, so captured output holds no progress
// lines.
bool stderrIsTerminal(const std::ostream& err) { return &err == &std::cerr && ::isatty(STDERR_FILENO); }

// The warn callback keeps a reference to err, so the returned options must not outlive that
// stream. No progress or plane filter is set here; callers add those when they want them.
SeriesLoadOptions loadOptions(const std::optional<std::string>& uid, bool skipUnreadable, std::ostream& err) {
  SeriesLoadOptions options;
  options.seriesUid = uid;
  options.skipUnreadable = skipUnreadable;
  options.warn = [&err](const std::string& message) { err << "warning: " << message << "\n"; };
  return options;
}

// One skipped entry reads "1 unreadable file or folder skipped", three read "3 unreadable files or
// folders skipped". Nothing is printed for zero, so callers need not test the count first.
void reportUnreadable(const SeriesLoadResult& result, std::ostream& err) {
  if (result.unreadableSkipped == 0) return;
  err << "warning: " << result.unreadableSkipped << " unreadable file" << (result.unreadableSkipped == 1 ? "" : "s")
      << " or folder" << (result.unreadableSkipped == 1 ? "" : "s") << " skipped (--skip-unreadable)\n";
}

// UID and description come from the files, so both go through displayText before they are shown. A
// series of 40 images with the description "dyn" gives "UID: 40 images, dyn"; without a
// description the line ends after "images".
std::string seriesLine(const SeriesEntry& s) {
  return (s.uid.empty() ? std::string("(no UID)") : displayText(s.uid)) + ": " + std::to_string(s.imageCount) +
         " images" + (s.description.empty() ? "" : ", " + displayText(s.description));
}

using KeepPlanes = std::function<std::vector<bool>(const std::vector<ImagePtr>&)>;

// Returns at least one image or fails, which lets callers compute things like count - 1 without
// testing for an empty series. uid is a copy, so nothing done to it while the argument is resolved
// reaches the caller. keepPlanes, when given, is called with the images during the load and
// answers with one flag per image; left empty, no filter applies.
std::vector<ImagePtr> loadSeries(const std::string& argument, std::optional<std::string> uid, bool skipUnreadable,
                                 std::ostream& err, KeepPlanes keepPlanes = {}) {
  // Resolved before the options are built, because the load uses the path this returns rather than
  // the argument as typed.
  const std::string path = resolveSeriesArgument(argument, uid, err);
  SeriesLoadOptions options = loadOptions(uid, skipUnreadable, err);
  options.keepPlanes = std::move(keepPlanes);
  // The carriage return redraws one line in place, such as "loading 12/40", and only the last step
  // ends it with a newline. In a log file or pipe that would pile up as noise, hence the terminal
  // test.
  if (stderrIsTerminal(err)) {
    options.progress = [&err](std::size_t done, std::size_t total) {
      err << "\rloading " << done << "/" << total << (done == total ? "\n" : "") << std::flush;
    };
  }
  SeriesLoadResult result = loadDicomSeries(path, options);
  // Told before any of the refusals below, so the count of skipped files is seen even when the
  // load then ends in an error.
  reportUnreadable(result, err);
  // Tested before the status, so that the user gets the list of UIDs to choose from rather than
  // whatever the status says.
  if (result.needsSeriesChoice) {
    std::string message = displayText(path) + ": holds " + std::to_string(result.series.size()) +
                          " series; choose one with --series UID:";
    for (const auto& s : result.series) {
      message += "\n  " + displayText(s.uid) + "  (" + std::to_string(s.imageCount) + " images)" +
                 (s.description.empty() ? "" : "  " + displayText(s.description));
    }
    fail(refused(message));
  }
  // A good status does not by itself mean there are images, so both are tested.
  if (!result.status) fail(result.status.error());
  if (result.images.empty()) fail(refused(displayText(path) + ": no image found"));
  // The move is written out because a member of a local is not moved implicitly on return; without
  // it the vector would be copied.
  return std::move(result.images);
}

// A JSON ROI document, an RT Structure Set of the series or an ImageJ ROI set.
RoiDocument readDocument(const std::string& path, const std::vector<ImagePtr>& images, std::ostream& err) {
  // Bounded before anything is read: what is read must fit in memory with the document
  // and ROIs made from it.
  const std::uint64_t maxBytes = maxDocumentBytes(defaultMemoryBudget());
  // A failed size query leaves ec set, and the early refusal is then skipped: readWholeFile
  // reports the problem instead. Things that are not regular files skip it too, since their size
  // says nothing about what a read yields. maxBytes is passed to the read as well, so the bound
  // does not hang on this test alone.
  std::error_code ec;
  if (const auto size = fs::file_size(path, ec); !ec && fs::is_regular_file(path, ec) && size > maxBytes) {
    fail(refused(fs::path(path).filename().string() + ": " + documentSizeProblem(size, maxBytes)));
  }
  std::string text;
  check(readWholeFile(path, text, maxBytes));
  const std::string name = fs::path(path).filename().string();
  std::vector<std::string> warnings;
  // The warnings are printed before take looks at the result, so they appear even when the
  // document is refused. The images are passed along because a format may have to be matched to
  // the series.
  Result<RoiDocument> read = readRoisOfAnyFormat(text, images, name, warnings);
  for (const std::string& warning : warnings) err << "warning: " << warning << "\n";
  return take(std::move(read));
}

// The ROI document, read while the series loads (from its headers) to keep only the
// planes a command reads: the images with ROIs, with their slice locations, the
// displayed image's when `displayed` is set, and those of the images in `alsoShown` (a
// script's image lines; those outside the series are its checker's to refuse). What
// reading it says, and its refusal, come
// after the load, where they come when it is read once the series is loaded.
class DocumentWithSeries {
 public:
  // displayedSlice is true for the commands that draw or propagate on the image shown, false for
  // those that need only the images with ROIs. image is the --image value as typed, still
  // unchecked.
  DocumentWithSeries(std::string path, bool displayedSlice, std::optional<int> image,
                     std::vector<std::int32_t> alsoShown = {})
      : path_(std::move(path)), displayedSlice_(displayedSlice), image_(image), alsoShown_(std::move(alsoShown)) {}

  // The returned function holds this, so the object must stay where it is until the load is over.
  // readStudy ensures that by owning it as a parameter and asking for the function only once it is
  // there.
  KeepPlanes keepPlanes() {
    return [this](const std::vector<ImagePtr>& images) { return keep(images); };
  }

  // Call once, after the load: the document is moved out. When the loader never called the filter,
  // the document is read here and now. Otherwise the saved text is replayed first and a saved
  // failure rethrown second, which gives the same order of messages as reading it at this point
  // would.
  RoiDocument take(const std::vector<ImagePtr>& images, std::ostream& err) {
    if (!read_) return readDocument(path_, images, err);
    err << said_.str();
    if (failure_) std::rethrow_exception(failure_);
    return std::move(*document_);
  }

 private:
  std::vector<bool> keep(const std::vector<ImagePtr>& images) {
    // Set before the attempt, so that a failed read also counts as done. Otherwise take would read
    // the document again and print its warnings afresh.
    read_ = true;
    std::vector<bool> keep(images.size(), false);
    try {
      document_ = readDocument(path_, images, said_);
    } catch (...) {
      // Kept rather than let through, because it would otherwise unwind through the loader and
      // hide any error of the series itself. The flags returned are all false: no plane is needed
      // by a command that is about to stop.
      failure_ = std::current_exception();  // the command stops after the load
      return keep;
    }
    // The indices of the images the command reads, gathered unchecked and possibly with repeats.
    // Those outside the series are dropped in the loop over this list below.
    std::vector<std::size_t> read;
    for (const DocumentImage& image : document_->images) read.push_back(static_cast<std::size_t>(image.index));
    // With 40 images the upper limit is min(40, 32768) - 1 = 39, so a document that displays image
    // 50 counts as showing 39, and one with -2 as showing 0. An --image of 60 falls back to the
    // document's here and is refused later by runPropagate. The test for an empty series matters:
    // the limit would be -1, below the lower one, and std::clamp has no defined result for that.
    if (displayedSlice_ && !images.empty()) {
      // As the command shows it: --image when it is in the series, else the document's.
      const int shown = image_ && *image_ >= 0 && static_cast<std::size_t>(*image_) < images.size()
                            ? *image_
                            : std::clamp(document_->displayedImage, 0,
                                         static_cast<int>(std::min<std::size_t>(images.size(), INT16_MAX + 1u)) - 1);
      read.push_back(static_cast<std::size_t>(shown));
    }
    // Negative numbers are dropped before the cast to an unsigned type; numbers that are too large
    // fall to the size test below.
    for (const std::int32_t k : alsoShown_) {
      if (k >= 0) read.push_back(static_cast<std::size_t>(k));
    }
    // From single images to whole time courses: a curve or a propagation reads every image of a
    // slice location, not just the one with the ROI. Each image named adds its location here, and
    // the last loop keeps all images that share one. In a series of 3 locations and 10 times, one
    // ROI therefore keeps 10 of the 30 planes.
    std::vector<double> locations;
    for (const std::size_t k : read) {
      if (k >= images.size()) continue;
      keep[k] = true;
      locations.push_back(images[k]->sliceLocation());
    }
    // Sorted because binary_search requires it. Locations are compared exactly, as runPropagate
    // compares them when it counts its targets; a tolerance in one place only would let it use
    // planes that were not kept.
    std::sort(locations.begin(), locations.end());
    for (std::size_t k = 0; k < images.size(); ++k) {
      if (std::binary_search(locations.begin(), locations.end(), images[k]->sliceLocation())) keep[k] = true;
    }
    return keep;
  }

  std::string path_;
  bool displayedSlice_;
  std::optional<int> image_;
  std::vector<std::int32_t> alsoShown_;
  // True once the loader has called the filter, whether or not the read succeeded; take decides by
  // it between replaying and reading.
  bool read_ = false;
  // Holds the warnings of the early read, so that they do not land in the middle of the progress
  // line.
  std::ostringstream said_;
  // Null unless the early read failed. When it is set, document_ is empty, so take must look at
  // this one first.
  std::exception_ptr failure_;
  std::optional<RoiDocument> document_;
};

// The series and its ROI document, read together (the document decides which planes are
// kept), and the inputs that no output may replace.
struct Study {
  std::vector<ImagePtr> images;
  RoiDocument document;
  CommandInputs inputs;
};
// early arrives by value and lives through both the load and take, as its callback needs. Errors
// of the series come before those of the document, because take runs only after loadSeries has
// returned. roisPath must be the path early was made with: it is only recorded here, as an input
// that outputs are checked against.
Study readStudy(const std::string& series, const std::optional<std::string>& uid, bool skipUnreadable,
                const std::string& roisPath, DocumentWithSeries early, std::ostream& err) {
  Study study;
  study.images = loadSeries(series, uid, skipUnreadable, err, early.keepPlanes());
  study.document = early.take(study.images, err);
  addSeriesInputs(study.inputs, study.images);
  study.inputs.add(roisPath, "the ROI document");
  return study;
}

// Takes over the images; a caller that still needs its own list passes a copy, as runExport does.
// A document that cannot be applied fails here, so a viewer that is returned carries all of it.
ViewerPtr makeViewer(std::vector<ImagePtr> images, const RoiDocument& document) {
  auto viewer = std::make_shared<ViewerController>(std::move(images));
  check(applyRoiDocument(document, *viewer));
  return viewer;
}

// An empty result means auto. The whole text must be consumed: "45" gives 45, while "12.5mm" and
// "1e3" stop early at "m" and "e" and are refused, the latter because the fixed format takes no
// exponent. from_chars ignores the locale, so the decimal sign is a point everywhere. It also
// accepts "inf" and "nan", which is why isfinite is tested.
std::optional<float> parseThreshold(const std::string& text) {
  if (text == "auto") return std::nullopt;
  float value = 0.0f;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (text.empty() || ec != std::errc{} || ptr != end || !std::isfinite(value)) {
    fail(refused("--threshold: \"" + text + "\" is neither auto nor a number such as 45 or 12.5"));
  }
  return value;
}

std::string describeSelection() {
  return "No ROI of the displayed image was selected, so nothing was propagated (the plug-in "
         "selected the last ROI of the image and stopped). Mark the ROI to propagate with "
         "\"selected\": true in the ROI document.";
}

// The RT Structure Set of the viewer's ROIs; refused when the series cannot have one.
// What the file cannot keep is said on `err` (when given: not for the check before a run).
std::string rtStructOf(const std::vector<ImagePtr>& images, const RoiDocument& document, const std::string& path,
                       std::ostream* err = nullptr) {
  // Collected even when err is null, so the trial before a run builds exactly what the later call
  // builds and differs only in staying silent. Printing in both would tell each warning twice.
  std::vector<std::string> warnings;
  RtStructOptions options;
  options.warnings = &warnings;
  Result<std::string> rt = writeRtStruct(images, document, options);
  if (!rt) fail(refused("--rtstruct " + path + ": " + rt.error().message));
  if (err)
    for (const std::string& w : warnings) *err << "warning: " << displayText(path) << ": " << w << "\n";
  return std::move(*rt);
}

// A failed write stops the command with the status of the write error; outputs written before it
// stay.
void writeExchangeFile(const std::string& path, const std::string& bytes) { check(writeOutputFile(path, bytes)); }

// The counterpart of rtStructOf for ImageJ, with the same rule for a null err. It takes no images:
// the set is made from the document alone.
std::string roiSetOf(const RoiDocument& document, const std::string& path, std::ostream* err = nullptr) {
  std::vector<std::string> warnings;
  Result<std::string> set = writeImageJRoiSet(document, &warnings);
  if (!set) fail(refused("--imagej-roiset " + path + ": " + set.error().message));
  if (err)
    for (const std::string& w : warnings) *err << "warning: " << displayText(path) << ": " << w << "\n";
  return std::move(*set);
}

// The order of the steps is the contract: read, check every output path, try the exports, check
// memory, and only then start the plug-in. The returned status tells what the plug-in did;
// refusals and failed writes leave as exceptions instead.
int runPropagate(const std::string& series, const std::optional<std::string>& uid, bool skipUnreadable,
                 const std::string& roisPath, std::optional<int> image, const PluginSettings& settings,
                 const KineticsOptions& kinetics, const fs::path& outDir,
                 const std::optional<std::string>& secondaryCapture, const std::optional<std::string>& rtstructPath,
                 const std::optional<std::string>& roiSetPath, std::ostream& out, std::ostream& err) {
  auto [images, document, inputs] =
      readStudy(series, uid, skipUnreadable, roisPath, DocumentWithSeries(roisPath, true, image), err);
  // None of the paths below may name a file of the series or the ROI document. This has to be
  // settled before the first write, since afterwards the input would be gone.
  checkOutputFolder(inputs, outDir);
  if (rtstructPath) check(inputs.checkOutput(*rtstructPath, "--rtstruct"));
  if (roiSetPath) check(inputs.checkOutput(*roiSetPath, "--imagej-roiset"));
  if (secondaryCapture) {
    for (const char* name : {"overlay.dcm", "curves.dcm"})
      check(inputs.checkOutput(fs::path(*secondaryCapture) / name, "--secondary-capture"));
  }
  // Refused before the run rather than after it.
  if (rtstructPath) (void)rtStructOf(images, document, *rtstructPath);
  if (roiSetPath) (void)roiSetOf(document, *roiSetPath);
  // Taken now because the next line moves the images into the viewer and leaves this vector
  // without them.
  const std::size_t count = images.size();
  ViewerPtr viewer = makeViewer(std::move(images), document);
  // With 40 images the message names 0 to 39. The loading filter let a bad index pass without a
  // word, so this is the place where it is refused.
  if (image) {
    if (*image < 0 || static_cast<std::size_t>(*image) >= count) {
      fail(refused("--image " + std::to_string(*image) + ": the series has images 0 to " + std::to_string(count - 1)));
    }
    viewer->setDisplayedImage(*image);
  }
  // Read back from the viewer, so that it is right whether the image came from --image or from the
  // document.
  const std::int32_t shown = viewer->imageView().curImage();
  if (auto copies = checkPencilCopies(document, shown, count, defaultMemoryBudget()); !copies) {
    fail(refused(fs::path(roisPath).filename().string() + ": " + copies.error().message));
  }
  // The images the plug-in copies onto: those of the displayed image's slice location
  // the direction reaches.
  std::size_t targets = 0;
  // For 3 locations and 10 times stored time by time, image 4 shares its location with 1, 4, 7 and
  // so on up to 28. From there forward reaches 8 images, backward 1 and entireSeries 9; the
  // displayed image itself is not counted.
  for (std::size_t k = 0; k < count; ++k) {
    const auto& pix = viewer->pixList();
    const bool reached = settings.direction == "entireSeries" ||
                         (settings.direction == "forward" && k > static_cast<std::size_t>(shown)) ||
                         (settings.direction == "backward" && k < static_cast<std::size_t>(shown));
    if (k != static_cast<std::size_t>(shown) && reached &&
        pix[k]->sliceLocation() == pix[static_cast<std::size_t>(shown)]->sliceLocation())
      ++targets;
  }
  // The number of targets times what is copied decides how far the document grows, and this is the
  // last point where too much can be refused without any work lost. The refusal names the ROI
  // document, since its content is what makes the copies large.
  if (auto growth = checkDocumentGrowth(document, shown, targets, defaultMemoryBudget()); !growth) {
    fail(refused(fs::path(roisPath).filename().string() + ": " + growth.error().message));
  }
  // The plug-in runs while drawing and the output folder are made ready (Qt takes about as
  // long to start as the plug-in a few hundred images); what it writes is held until they
  // are, where it comes when it runs after them. The environment is set, and read for
  // what the plug-in reads of it, before: it must not change while the other thread reads it.
  prepareDrawingEnvironment();
  (void)kernelPath();
  ::tzset();
  // held, alerts, host and run are used by the plug-in's lambda through references, so they are
  // declared before plugin. Destruction goes in reverse, which keeps them alive until plugin is
  // gone, also when one of the preparations below throws.
  HeldOutput held(out, err);
  StreamAlerts alerts(held.err());
  Host host(alerts);
  host.viewers().open(viewer);
  PluginRun run;
  // Under a limit on the address space no thread more: each takes an allocation arena.
  Beside plugin([&] { run = runPlugin(host, settings, held.out()); }, !addressSpaceLimited());
  // These run on this thread beside the plug-in, and messages they print come ahead of its text
  // because that is still held. They touch neither the viewer nor run, which belong to the plug-in
  // until the wait.
  requirePictures(outDir);
  OutputFolder folder = prepareOutputFolder(outDir, err);
  if (secondaryCapture) prepareSecondaryCaptureFolder(*secondaryCapture);
  // Only after the folders are ready: a failure above then ends the command without the plug-in's
  // output having been shown.
  held.release();
  // run and the viewer's ROIs are filled by the plug-in, so nothing below may move above this
  // wait.
  plugin.wait();
  // What is written must read back (writeOutputs checks); the estimate above catches all but rare cases.
  writeOutputs(folder, run.log, *viewer, {}, kinetics);
  warnDoubtfulMatches(run.matches, err);
  // Given the output folder as its source, so it has to follow writeOutputs, which fills that
  // folder.
  if (secondaryCapture) writeSecondaryCaptureResults(*viewer, outDir, *secondaryCapture);
  if (rtstructPath || roiSetPath) {
    // Made anew from the viewer, because the document read at the start lacks the propagated ROIs.
    // The image list comes from the viewer too, the local one having been moved into it.
    const RoiDocument after = roiDocumentFromViewer(*viewer);
    if (rtstructPath) writeExchangeFile(*rtstructPath, rtStructOf(viewer->pixList(), after, *rtstructPath, &err));
    if (roiSetPath) writeExchangeFile(*roiSetPath, roiSetOf(after, *roiSetPath, &err));
  }
  // Tested after the outputs are written, so they exist in this case as well, and before the
  // alerts, so this status wins when both apply.
  if (run.nothingSelected) {
    err << describeSelection() << "\n";
    return kExitNothingSelected;
  }
  return alerts.count() > 0 ? kExitAlert : kExitOk;
}

// Lists the series first and then the images of the chosen one. When several series are found and
// none is chosen, the list is already the useful answer, so the function returns the refusal
// status itself instead of failing with a message that repeats it.
int runInfo(const std::string& argument, std::optional<std::string> uid, bool skipUnreadable, std::ostream& out,
            std::ostream& err) {
  const std::string series = resolveSeriesArgument(argument, uid, err);
  SeriesLoadOptions options = loadOptions(uid, skipUnreadable, err);
  // Every file is decoded, to check it; no plane is kept.
  options.keepPlanes = [](const std::vector<ImagePtr>& images) { return std::vector<bool>(images.size(), false); };
  SeriesLoadResult result = loadDicomSeries(series, options);
  reportUnreadable(result, err);
  // Printed ahead of both error checks, so the user sees what was found even if the load did not
  // succeed.
  for (const auto& s : result.series) out << "series " << seriesLine(s) << "\n";
  if (result.needsSeriesChoice) {
    err << displayText(series) << ": choose a series with --series UID to list its images\n";
    return kExitRefusedInput;
  }
  if (!result.status) fail(result.status.error());
  out << "acquisition times from: "
      << (result.timeSource.empty() ? "no tag (the files say no time; every image at 0 s)" : result.timeSource) << "\n";
  out << "pixel spacing from: " << (result.spacingSource.empty() ? "no tag (1 x 1 mm assumed)" : result.spacingSource)
      << "\n";
  out << "index\tfile\tframe\tslice location\tacquisition time (s)\tsize\tpixel spacing (mm)\n";
  // The first column is the position in the loaded list, the same number that --image takes.
  // Columns are separated by tabs, and the file name goes through displayText like other text
  // taken from outside.
  for (std::size_t k = 0; k < result.images.size(); ++k) {
    const SeriesImage& im = *result.images[k];
    out << k << "\t" << displayText(im.info().file) << "\t" << im.info().frame << "\t"
        << formatFixed(im.sliceLocation(), 3) << "\t" << formatFixed(im.info().acquisitionTime, 3) << "\t"
        << im.pwidth() << "x" << im.pheight() << "\t" << formatFixed(im.pixelSpacingX(), 4) << " x "
        << formatFixed(im.pixelSpacingY(), 4) << "\n";
  }
  return kExitOk;
}

// Loads just the slice locations that carry ROIs. Both tables are made from the viewer, and the
// statistics go to standard output unless a file is named.
int runStats(const std::string& series, const std::optional<std::string>& uid, bool skipUnreadable,
             const std::string& roisPath, const std::optional<std::string>& csvPath,
             const std::optional<std::string>& kineticsPath, const KineticsOptions& kinetics, std::ostream& out,
             std::ostream& err) {
  auto [images, document, inputs] =
      readStudy(series, uid, skipUnreadable, roisPath, DocumentWithSeries(roisPath, false, std::nullopt), err);
  // "-" stands for standard output and is no path, so there is nothing to compare with the inputs.
  if (kineticsPath && *kineticsPath != "-") check(inputs.checkOutput(*kineticsPath, "--kinetics"));
  if (csvPath && *csvPath != "-") check(inputs.checkOutput(*csvPath, "--csv"));
  ViewerPtr viewer = makeViewer(std::move(images), document);
  // The kinetics come first: with "-" for both, standard output holds the kinetics table and then
  // the statistics. This order is what a reader of the combined stream has to rely on.
  if (kineticsPath) {
    const std::string table = formatKineticsCsv(displayedKinetics(*viewer, kinetics), kinetics);
    if (*kineticsPath == "-") {
      out << table;
    } else {
      check(writeOutputFile(*kineticsPath, table));
    }
  }
  const std::string csv = formatStatisticsCsv(computeRoiStatistics(*viewer));
  if (!csvPath || *csvPath == "-") {
    out << csv;
    return kExitOk;
  }
  check(writeOutputFile(*csvPath, csv));
  return kExitOk;
}

int runScriptCommand(const std::string& series, const std::optional<std::string>& uid, bool skipUnreadable,
                     const std::string& roisPath, const std::string& scriptPath, const fs::path& outDir, bool report,
                     std::ostream& out, std::ostream& err) {
  // Stays empty without --report, and is how runScriptOnStudy learns whether a report is asked
  // for. It is filled before the load, from the paths alone.
  std::optional<RunInputs> ranOn;
  if (report) {
    endWithBatch();
    ranOn = runInputsOf(series, roisPath, scriptPath);
  }
  // Read first, so that an unreadable file is told before a long load; its problems are
  // told with the check on the study, all in one list.
  const ScriptRead script = readScriptFile(scriptPath);
  // A script shows other images only by its image lines, and draws and propagates on the
  // image shown: the slice locations of those and of the document's ROIs are all it reads.
  std::vector<std::int32_t> shown;
  // The numbers are passed on as the script has them. Negative or too large ones are ignored by
  // the plane filter and cost nothing there.
  for (const ScriptAction& action : script.readable.actions) {
    if (action.verb == ScriptVerb::Image) shown.push_back(action.image);
  }
  auto [images, document, inputs] = readStudy(series, uid, skipUnreadable, roisPath,
                                              DocumentWithSeries(roisPath, true, std::nullopt, std::move(shown)), err);
  // Registered after the study is read and before the folder is checked, so that the script is
  // protected from being overwritten just as the series and the document are.
  inputs.add(scriptPath, "the script");
  // The names beyond the usual outputs have to be listed here to be checked. The report file is
  // among them only when it will be written.
  checkOutputFolder(
      inputs, outDir,
      report ? std::vector<std::string>{kWindowStateFile, kRunReportFile} : std::vector<std::string>{kWindowStateFile});
  ViewerPtr viewer = makeViewer(std::move(images), document);
  return runScriptOnStudy(viewer, document, roisPath, script, outDir, ranOn, out, err);
}

// An empty member means that format was not asked for. runExport requires at least one to be set.
struct ExportTargets {
  std::optional<std::string> rtstruct;
  std::optional<std::string> roiSet;
  std::optional<std::string> json;
};

// Reads the document, passes it through a viewer and writes it in each format named. Nothing is
// computed from the pixels, so only planes with ROIs are loaded.
int runExport(const std::string& series, const std::optional<std::string>& uid, bool skipUnreadable,
              const std::string& roisPath, const ExportTargets& to, std::ostream& err) {
  // Before the load, which can take long, since the answer depends on the options alone.
  if (!to.rtstruct && !to.roiSet && !to.json) {
    fail(refused("export: name an output (--rtstruct FILE, --imagej-roiset FILE, --json FILE)"));
  }
  auto [images, read, inputs] =
      readStudy(series, uid, skipUnreadable, roisPath, DocumentWithSeries(roisPath, false, std::nullopt), err);
  if (to.rtstruct) check(inputs.checkOutput(*to.rtstruct, "--rtstruct"));
  if (to.roiSet) check(inputs.checkOutput(*to.roiSet, "--imagej-roiset"));
  if (to.json) check(inputs.checkOutput(*to.json, "--json"));
  // Through the viewer, as every other output: the same document the other commands write.
  ViewerPtr viewer = makeViewer(images, read);
  const RoiDocument document = roiDocumentFromViewer(*viewer);
  // Every output made before any is written: a refused one leaves the others unwritten too.
  std::string rt, set;
  // The images are still here because the viewer was given a copy of the list. err is passed at
  // once, unlike in runPropagate, as there is no trial beforehand and each format is built a
  // single time.
  if (to.rtstruct) rt = rtStructOf(images, document, *to.rtstruct, &err);
  if (to.roiSet) set = roiSetOf(document, *to.roiSet, &err);
  if (to.json) {
    check(writeOutputFile(*to.json, formatRoiDocument(document)));
  }
  if (to.rtstruct) writeExchangeFile(*to.rtstruct, rt);
  if (to.roiSet) writeExchangeFile(*to.roiSet, set);
  return kExitOk;
}

// Fits the ROI families of a series. The dynamic series goes through readStudy; the flip-angle
// series are loaded separately and in full, without a plane filter. The options are checked first
// because they need no image to be judged.
int runPk(const std::string& series, const std::optional<std::string>& uid, bool skipUnreadable,
          const std::string& roisPath, PkSeriesOptions options, std::ostream& out, std::ostream& err) {
  check(checkPkOptions(options));
  auto [images, document, inputs] =
      readStudy(series, uid, skipUnreadable, roisPath, DocumentWithSeries(roisPath, false, std::nullopt), err);
  std::vector<ImagePtr> t1Images;
  // A folder per flip angle, or one folder holding a series per flip angle.
  for (const std::string& dir : options.t1Series) {
    // No UID is given, so a folder with several series comes back as a request to choose. Here
    // that is a valid answer rather than an error, which is why the status counts only when no
    // choice is needed.
    SeriesLoadResult found = loadDicomSeries(dir, loadOptions(std::nullopt, skipUnreadable, err));
    reportUnreadable(found, err);
    if (!found.needsSeriesChoice && !found.status) fail(found.status.error());
    std::vector<std::vector<ImagePtr>> all;
    if (found.needsSeriesChoice) {
      // Each series found is loaded by its UID from the same folder. A folder with 3 series of 20
      // images and another with a single series of 20 give 80 images in all.
      for (const SeriesEntry& one : found.series) all.push_back(loadSeries(dir, one.uid, skipUnreadable, err));
    } else {
      all.push_back(std::move(found.images));
    }
    // Joined into one flat list: the fit receives the images without knowing which folder each
    // came from.
    for (const auto& more : all) t1Images.insert(t1Images.end(), more.begin(), more.end());
  }
  // The flip-angle files become inputs as well, so that --out cannot replace them. This must stand
  // before the checks on the output names.
  addSeriesInputs(inputs, t1Images);
  const std::vector<std::string> names = {"pk.csv", "pk.png"};
  for (const std::string& name : names) check(inputs.checkOutput(options.out / name, "--out"));
  // Empty without --maps, which makes the loops over it do nothing. The names depend on the model
  // and on whether a delay is fitted.
  const std::vector<std::string> mapNames =
      options.maps ? pkMapNames(options.model, options.fitDelay) : std::vector<std::string>{};
  for (const std::string& name : mapNames) check(inputs.checkOutput(options.out / "maps" / name, "--out"));
  // Ahead of the fit, so that pictures that cannot be made are reported before the computing
  // rather than after it.
  requirePictures(options.out);
  ViewerPtr viewer = makeViewer(std::move(images), document);
  // A null stream turns progress off when err is not a terminal.
  const PkSeriesResult result = take(fitPkSeries(*viewer, t1Images, options, stderrIsTerminal(err) ? &err : nullptr));
  for (const std::string& warning : result.warnings) err << "warning: " << warning << "\n";
  std::vector<OutputFile> files = take(makePkOutputs(result, options.out));
  // The maps are of the one set with pk.csv and pk.png: never new maps beside an old table.
  std::vector<std::string> setNames = names;
  if (options.maps) {
    for (OutputFile& map : take(makePkMapOutputs(result, *viewer, options.model))) {
      // The prefix has to match the one used for mapNames, in the path checks above and in
      // setNames below, or the folder would be opened for other names than those written.
      map.name = "maps/" + map.name;
      files.push_back(std::move(map));
    }
    for (const std::string& name : mapNames) setNames.push_back("maps/" + name);
  }
  // Opened only when every file is ready in memory: a fit or a picture that fails leaves the
  // folder as it was. setNames must be complete by then.
  OutputFolder folder;
  check(folder.open(options.out, setNames, err));
  check(folder.write(files));
  std::vector<std::vector<std::string>> table = {{"name", "slice location", "Ktrans (/min)", "ve", "vp", "Fp",
                                                  "PS (/min)", "delay (s)", "RMSE (mM)", "converged"}};
  // A parameter the result does not hold shows as "-"; 12.5 with 2 digits shows as "12.50".
  auto cell = [](const std::optional<double>& v, int digits) { return v ? formatFixed(*v, digits) : std::string("-"); };
  for (const PkRow& r : result.rows)
    table.push_back({displayText(r.name), formatFixed(r.sliceLocation, 3), cell(r.ktrans, 4), cell(r.ve, 4),
                     cell(r.vp, 4), cell(r.fp, 2), cell(r.ps, 4), cell(r.delay, 2), formatFixed(r.rmse, 4),
                     r.converged ? "yes" : "no"});
  out << alignedTable(table);
  // Goes to err so that standard output holds the table and nothing else.
  err << "Outputs in " << options.out.string() << "/\n";
  return kExitOk;
}

// CLI11 reads a number with strtold, which takes "nan" and "inf", and a range lets a NaN
// through: every floating option, of every command, must read as a finite number.
void refuseNonFiniteNumbers(CLI::App& app) {
  // An empty string means accepted. Text that is no number at all passes too, and is left to the
  // option's own conversion, which has a better message for it.
  const CLI::Validator finite(
      [](std::string& text) -> std::string {
        double value = 0;
        if (CLI::detail::lexical_cast(text, value) && !std::isfinite(value))
          return "\"" + displayText(text) + "\" is not a finite number";
        return {};
      },
      "", "FINITE");
  // CLI11 appends the descriptions of validators to the type name after a colon, so an option with
  // a range reads "FLOAT:..." and has to be cut there. Without a colon, find gives npos and substr
  // returns the whole name.
  for (CLI::Option* option : app.get_options()) {
    const std::string type = option->get_type_name();
    if (type.substr(0, type.find(':')) == "FLOAT") option->check(finite);
  }
  // The filter that accepts everything is needed: without one, CLI11 returns the subcommands that
  // were parsed, and there are none yet. The recursion reaches commands nested below others, such
  // as those of pk.
  for (CLI::App* command : app.get_subcommands([](CLI::App*) { return true; })) refuseNonFiniteNumbers(*command);
}

// Shown in the help, and a promise to scripts that call the program. A new or changed kExit
// constant has to be told here too.
const char* kExitCodes =
    "Exit status: 0 the command did its work; 1 refused input (options, series, ROI document,\n"
    "output folder); 2 the plug-in showed an alert (printed on stderr as \"title: message\");\n"
    "3 no ROI of the displayed image was selected, so nothing was propagated; 4 the work was\n"
    "done but its outputs, or standard output, could not be written (the message says which\n"
    "and why; an output folder then keeps its earlier outputs); 5 a script line could not be\n"
    "done, so the script stopped there (its outputs are written); 6 a row of a batch failed;\n"
    "7 the PACS could not be reached, refused the association, did not answer in time or broke\n"
    "off; 8 the PACS answered but lacks the series asked for, or refused to send or store it.";

// The end of a message on a command line that could not be parsed. Programs call the pk
// commands and read one line on stderr: theirs stays one line.
std::string helpHint(const PkCommands& pk) {
  if (pk.chosen()) return " (vantrel pk --help)\n";
  return "\nRun 'vantrel --help' for the commands.\n";
}

// CLI11 stores references to the variables bound below, so they are locals of this function and
// live until the dispatch at its end. series, roisPath, uid and skipUnreadable are bound by
// several commands; that works because a single command is parsed per call, and the others leave
// them untouched.
int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "vantrel: propagates a region of interest drawn on one image of a dynamic series onto every\n"
      "other time point of the same slice, in place or following the motion found by binary\n"
      "template matching, and writes the log, the ROIs, their statistics and pictures."};
  app.name("vantrel");
  app.footer(kExitCodes);
  // Makes CLI11 insist on exactly one command, which the shared variables and the chain of tests
  // after the parse depend on.
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Show the help of every command");

  // Initialised before its option is declared, because capture_default_str copies the current
  // value into the help. The same holds for the other defaults below.
  std::string outDir = "vantrel-demo";
  auto* demo = app.add_subcommand("demo",
                                  "Propagate through the built-in phantom series with motion correction "
                                  "and the gradient, print the log and how far each copy lies from the truth");
  demo->add_option("--out", outDir, "Folder for log.txt, rois.json, stats.csv, kinetics.csv, overlay.png, curves.png")
      ->capture_default_str();

  // Each command with an --out has its own variable, since the default folders differ and a shared
  // one could hold only one of them.
  std::string series, roisPath, direction = "entireSeries", threshold = "auto", propagateOut = "vantrel-out";
  std::optional<std::string> uid;
  // Optional so that "not given" stays apart from image 0; in the first case the document's
  // displayed image is used.
  std::optional<int> image;
  bool motion = false, gradient = false, skipUnreadable = false;
  const char* skipHelp = "Go on past files and folders that cannot be read (warned of and counted) instead of stopping";
  auto* propagate = app.add_subcommand("propagate", "Propagate the selected ROI of a DICOM series' displayed image");
  propagate->add_option("SERIES", series, "DICOM file, folder searched recursively, or pacs://NODE/SERIES_UID")
      ->required();
  propagate
      ->add_option("--rois", roisPath,
                   "ROI document (JSON), RT Structure Set of the series or ImageJ ROI set; its selected ROI on the "
                   "displayed image is propagated")
      ->required();
  propagate->add_option("--series", uid, "Series Instance UID, when the files hold several series");
  propagate->add_flag("--skip-unreadable", skipUnreadable, skipHelp);
  propagate->add_option("--image", image, "Displayed image index (overrides the document's)");
  propagate->add_option("--direction", direction, "Which way to propagate")
      ->check(CLI::IsMember({"forward", "backward", "entireSeries"}))
      ->capture_default_str();
  propagate->add_flag("--motion-correction", motion, "Follow the motion between images (binary template matching)");
  propagate->add_flag("--gradient", gradient, "Match the Sobel gradient magnitude instead of the raw pixels");
  propagate->add_option("--threshold", threshold, "Mask threshold of the matching: auto (the window's mean) or a value")
      ->capture_default_str();
  propagate->add_option("--out", propagateOut, "Output folder")->capture_default_str();
  std::optional<std::string> secondaryCapture;
  propagate->add_option("--secondary-capture", secondaryCapture,
                        "Also write overlay.png and curves.png as DICOM Secondary Capture images (a new series "
                        "in the study of the series) into this folder");
  KineticsOptions kinetics;
  // Adds the same two options to propagate and to stats, both bound to the one kinetics object, so
  // limits and defaults cannot drift apart between the commands.
  auto kineticsOptions = [&kinetics](CLI::App* command) {
    command->add_option("--baseline", kinetics.baselineImages, "Images before contrast arrival, averaged into S0")
        ->check(CLI::Range(1, 32767))
        ->capture_default_str();
    command
        ->add_option("--initial-phase", kinetics.initialPhase,
                     "Seconds after the baseline that make the initial phase of the kinetics")
        ->check(CLI::Range(0.001, 1e6))
        ->capture_default_str();
  };
  kineticsOptions(propagate);
  std::optional<std::string> rtstructPath;
  propagate->add_option("--rtstruct", rtstructPath, "Also write the ROIs after the run as a DICOM RT Structure Set");
  bool storeRtstruct = false;
  std::optional<std::string> storeTo;
  propagate->add_flag("--store-rtstruct", storeRtstruct,
                      "Send the RT Structure Set (--rtstruct FILE, else OUT/rtstruct.dcm) with C-STORE to the PACS "
                      "of a pacs:// series, or to --store-to");
  propagate->add_option("--store-to", storeTo,
                        "The PACS --store-rtstruct sends to: a known node's name or AET@HOST:PORT");
  std::optional<std::string> roiSetPath;
  propagate->add_option("--imagej-roiset", roiSetPath, "Also write the ROIs after the run as an ImageJ ROI set (zip)");

  std::string phantomDir;
  auto* phantom = app.add_subcommand("phantom", "Write the built-in phantom as a DICOM series of files");
  phantom->add_option("DIR", phantomDir, "Folder to write into (created if missing)")->required();
  bool enhanced = false;
  phantom->add_flag("--enhanced", enhanced,
                    "One Enhanced MR multi-frame file per slice location instead of an MR file per image");

  auto* info = app.add_subcommand("info", "List the series found and each image of the chosen one");
  info->add_option("SERIES", series, "DICOM file, folder searched recursively, or pacs://NODE/SERIES_UID")->required();
  info->add_option("--series", uid, "Series Instance UID to list");
  info->add_flag("--skip-unreadable", skipUnreadable, skipHelp);

  std::optional<std::string> csvPath;
  auto* stats = app.add_subcommand("stats", "Statistics of the ROIs of a document, as CSV");
  stats->add_option("SERIES", series, "DICOM file, folder searched recursively, or pacs://NODE/SERIES_UID")->required();
  stats->add_option("--rois", roisPath, "ROI document (JSON), RT Structure Set of the series or ImageJ ROI set")
      ->required();
  stats->add_option("--series", uid, "Series Instance UID, when the files hold several series");
  stats->add_flag("--skip-unreadable", skipUnreadable, skipHelp);
  stats->add_option("--csv", csvPath, "Write the CSV here instead of to stdout (- for stdout)");
  std::optional<std::string> kineticsPath;
  stats->add_option("--kinetics", kineticsPath,
                    "Also write the kinetics of the displayed slice location's curves here");
  kineticsOptions(stats);

  std::string scriptPath, batchPath, runOut = "vantrel-out";
  // Optional rather than a number with a default, because the dispatch has to tell whether --jobs
  // was typed, to refuse it without --batch.
  std::optional<int> jobs;
  bool force = false, report = false;
  auto* run =
      app.add_subcommand("run", "Run a script of the control window's actions on a series, or a batch of studies");
  // Not marked as required, nor are --rois and --script, since with --batch they come from the
  // manifest. The dispatch checks the combinations instead.
  run->add_option("SERIES", series, "DICOM file, or folder searched recursively");
  run->add_option("--rois", roisPath, "ROI document (JSON) the viewer starts with");
  run->add_option("--series", uid, "Series Instance UID, when the files hold several series");
  run->add_flag("--skip-unreadable", skipUnreadable, skipHelp);
  run->add_option("--script", scriptPath, "Script: one action a line (image, set, press, select, deselect, draw)");
  run->add_option("--out", runOut, "Output folder; also gets window.json, the control window's state")
      ->capture_default_str();
  run->add_option("--batch", batchPath, "Manifest CSV, one study a row: series,rois,script,out");
  run->add_option("--jobs", jobs, "Rows of a batch run at once (default: the machine's cores)")
      ->check(CLI::Range(1, 256));
  run->add_flag("--force", force, "Run again the rows of a batch whose outputs are complete");
  // An empty group name keeps the option out of the help while it still parses.
  run->add_flag("--report", report, "Also write run-report.json, the figures a batch reads")->group("");

  // `vantrel pk SERIES ...`: the form on a series, beside the curve-level subcommands.
  PkCommands pkCommands;
  // Has to come before command() is asked for below, which hands back the pk command so that the
  // options on a series can be added to it.
  pkCommands.add(app);
  PkSeriesOptions pkOptions;
  std::string pkOut = "vantrel-pk";
  CLI::App* pk = pkCommands.command();
  pk->description(
      pk->get_description() +
      "; with SERIES, fit a model to the curves of a series' ROI families (and, with --maps, to each pixel)");
  // Optional here, because the curve-level subcommands of pk do without a series; the dispatch
  // decides by its presence which form is meant.
  pk->add_option("SERIES", series, "DICOM file, folder searched recursively, or pacs://NODE/SERIES_UID");
  pk->add_option("--rois", roisPath,
                 "ROI document (JSON), RT Structure Set of the series or ImageJ ROI set: the families to fit");
  pk->add_option("--series", uid, "Series Instance UID, when the files hold several series");
  pk->add_flag("--skip-unreadable", skipUnreadable, skipHelp);
  pk->add_option("--model", pkOptions.model, "tofts, extended-tofts, patlak, 2cxm or 2cum")->capture_default_str();
  pk->add_option("--aif-roi", pkOptions.aifRoi, "The ROI family of an artery, whose curve is the AIF");
  pk->add_option("--aif-population", pkOptions.aifPopulation, "A population AIF: parker or georgiou");
  pk->add_option("--hematocrit", pkOptions.hematocrit, "Blood to plasma: Cp = Cb / (1 - H)")->capture_default_str();
  pk->add_option("--t10", pkOptions.t10, "T1 before contrast of the tissue, s");
  pk->add_option("--t1-series", pkOptions.t1Series,
                 "Variable-flip-angle series (folders) on the grid of the dynamic series, for a T1 map");
  pk->add_option("--aif-t10", pkOptions.aifT10,
                 "T1 before contrast of the artery's blood, s (default 1.44 at 1.5 T, 1.66 at 3 T, or the T1 map)");
  pk->add_option("--r1", pkOptions.r1, "Relaxivity of the agent, per mM per s");
  pk->add_option("--agent", pkOptions.agent,
                 "The agent, whose r1 at the series' field strength is taken from a table: " + agentNames());
  pk->add_option("--baseline", pkOptions.baseline, "Images before contrast arrival, averaged into the baseline signal")
      ->check(CLI::Range(1, 32767))
      ->capture_default_str();
  pk->add_flag("--fit-delay", pkOptions.fitDelay, "Also fit a delay of the bolus, within +-10 s");
  pk->add_option("--aif-delay", pkOptions.aifDelay,
                 "A population AIF starts this many s after the slice location's first image (default: at image N, "
                 "N the --baseline)");
  pk->add_flag("--maps", pkOptions.maps,
               "Also fit each pixel of the families: maps/pk_KEY.dcm (Parametric Maps) and pictures");
  pk->add_option("--out", pkOut, "Output folder: pk.csv, pk.png (and maps/)")->capture_default_str();

  PacsCommands pacsCommands;
  pacsCommands.add(app);

  ExportTargets exportTo;
  auto* exportCommand = app.add_subcommand("export", "Write the ROIs of a document in other formats");
  exportCommand->add_option("SERIES", series, "DICOM file, or folder searched recursively")->required();
  exportCommand->add_option("--rois", roisPath, "ROI document (JSON), RT Structure Set of the series or ImageJ ROI set")
      ->required();
  exportCommand->add_option("--series", uid, "Series Instance UID, when the files hold several series");
  exportCommand->add_option("--rtstruct", exportTo.rtstruct, "DICOM RT Structure Set to write");
  exportCommand->add_option("--imagej-roiset", exportTo.roiSet, "ImageJ ROI set (RoiSet.zip) to write");
  exportCommand->add_option("--json", exportTo.json, "ROI document (JSON) to write");

  app.footer(
      std::string(kExitCodes) +
      "\n\nExamples:\n"
      "  vantrel demo --out demo                       the built-in phantom, outputs in demo/\n"
      "  vantrel phantom series && vantrel info series  the phantom as DICOM files, then their list\n"
      "  vantrel propagate series --rois rois.json --motion-correction --gradient --out result\n"
      "  vantrel run series --rois rois.json --script steps.txt --out result\n"
      "  vantrel pk series --rois rois.json --model tofts --aif-roi artery --t10 1.0 --agent gadoterate --out pk\n"
      "  vantrel pacs find --pacs ORTHANC@127.0.0.1:4242 --modality MR   studies and series on a PACS");
  // After the last option is declared, since it visits only what exists at the time of the call,
  // and before the parse, which applies the checks.
  refuseNonFiniteNumbers(app);
  try {
    // CLI11 takes a vector of arguments from its back, so the order is turned round: "info",
    // "series" is passed as "series", "info". The program's name is not among them.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // Parsing reports everything by exceptions, the request for help included. The three types
    // caught first derive from ParseError, so its handler has to stay last or it would swallow
    // them and print help as an error.
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    // help() passes on to the subcommand that was parsed, so "vantrel stats --help" shows the
    // options of stats and not the general page.
    out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::RequiredError& e) {
    // An unknown option ("-dash") leaves what it was meant with missing: it is the mistake.
    // (ExtrasError lists them from the last.)
    const std::vector<std::string> unknown = app.remaining(true);
    err << "vantrel: " << (unknown.empty() ? e.what() : CLI::ExtrasError({unknown.rbegin(), unknown.rend()}).what())
        << helpHint(pkCommands);
    return kExitRefusedInput;
  } catch (const CLI::ParseError& e) {
    err << "vantrel: " << e.what() << helpHint(pkCommands);
    return kExitRefusedInput;
  }

  // An App is true when it was named on the command line. Only one of these tests can hold for the
  // top-level commands, apart from pk, which has two forms told apart further down.
  if (*demo) return runDemo(outDir, out, err);
  if (*propagate) {
    // The threshold was kept as text because of "auto". A text that is neither is refused here,
    // before any image is read.
    PluginSettings settings{direction, motion, gradient, parseThreshold(threshold)};
    // The combinations of the store options are settled before the run, so that a missing PACS
    // does not come to light only once the work is done.
    if (storeTo && !storeRtstruct) fail(refused("--store-to goes with --store-rtstruct"));
    if (storeRtstruct) {
      if (!storeTo && !isPacsSeriesAddress(series)) {
        fail(refused("--store-rtstruct: " + series +
                     " is not a pacs://NODE/SERIES_UID series; name the PACS with --store-to NODE"));
      }
      // Sending needs a file, so without --rtstruct one is named in the output folder, by default
      // vantrel-out/rtstruct.dcm. Setting rtstructPath is also what makes runPropagate write it.
      if (!rtstructPath) rtstructPath = (fs::path(propagateOut) / "rtstruct.dcm").string();
    }
    const int status = runPropagate(series, uid, skipUnreadable, roisPath, image, settings, kinetics, propagateOut,
                                    secondaryCapture, rtstructPath, roiSetPath, out, err);
    // Sent for any status runPropagate returns, an alert or a missing selection included; only an
    // exception skips it. The status of the run is returned afterwards.
    if (storeRtstruct) storeResults(storeTo, series, {fs::path(*rtstructPath)}, err);
    return status;
  }
  if (*run) {
    if (!batchPath.empty()) {
      // Refused rather than ignored: a series named beside a manifest would otherwise seem to have
      // been used.
      if (!series.empty() || !roisPath.empty() || !scriptPath.empty() || uid) {
        fail(refused("--batch takes the series, ROI document, script and output folder from the manifest's rows"));
      }
      return runBatch(batchPath, jobs, force, err);
    }
    if (jobs || force) fail(refused("--jobs and --force go with --batch"));
    // Stands in for the required() marks these options cannot have.
    if (series.empty() || roisPath.empty() || scriptPath.empty()) {
      fail(refused("run needs SERIES, --rois and --script (or --batch MANIFEST)"));
    }
    return runScriptCommand(series, uid, skipUnreadable, roisPath, scriptPath, runOut, report, out, err);
  }
  if (*phantom) return runPhantom(phantomDir, enhanced, err);
  if (*info) return runInfo(series, uid, skipUnreadable, out, err);
  if (*stats) return runStats(series, uid, skipUnreadable, roisPath, csvPath, kineticsPath, kinetics, out, err);
  // With neither SERIES nor --rois, `pk` is its curve-level commands', which say what to name.
  if (*pk && pk->get_subcommands().empty() && (!series.empty() || !roisPath.empty())) {
    // Either of the two leads into this branch, but a fit takes both, so one alone is refused.
    if (series.empty() || roisPath.empty()) fail(refused("pk on a series needs SERIES and --rois"));
    pkOptions.out = pkOut;
    return runPk(series, uid, skipUnreadable, roisPath, pkOptions, out, err);
  }
  if (*exportCommand) return runExport(series, uid, skipUnreadable, roisPath, exportTo, err);
  if (pacsCommands.chosen()) return pacsCommands.run(out, err);
  // Takes pk when a curve-level command is named, and pk alone. It has to follow the test for the
  // form on a series, which is a pk command too.
  if (pkCommands.chosen()) return pkCommands.run(out, err);
  return kExitRefusedInput;
}

}  // namespace

// The status of a CommandFailed is passed on unchanged, so what each command reports survives to
// the exit code. Running out of memory gives the same status as refused input. Exceptions of other
// types are left to the caller.
int runVantrel(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Memory can run out anywhere, the options' parsing included.
  try {
    return runCommand(args, out, err);
  } catch (const CommandFailed& failure) {
    err << "vantrel: " << failure.error.message << "\n";
    return failure.error.status;
  } catch (const std::bad_alloc&) {
    // A fixed text, with nothing to be put together at a moment when an allocation has just
    // failed.
    err << "vantrel: not enough memory\n" << std::flush;
    return kExitRefusedInput;
  }
}

}  // namespace vantrel
