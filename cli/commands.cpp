#include "cli/commands.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <ostream>
#include <system_error>
#include <thread>
#include <utility>

#include "base/display_text.h"
#include "base/threads.h"
#include "dicom/series.h"
#include "exchange/roi_document.h"
#include "plugin/vantrelFilter.h"
#include "results/output_files.h"
#include "results/pictures.h"
#include "results/roi_statistics.h"

namespace vantrel {

namespace fs = std::filesystem;

Status checkPencilCopies(const RoiDocument& document, std::int32_t displayed, std::size_t imageCount,
                         std::uint64_t budget) {
  // A point in memory (object, count, list entry) and as text in rois.json.
  constexpr std::uint64_t kBytesPerCopiedPoint = 96;
  std::uint64_t largest = 0;
  for (const DocumentImage& image : document.images) {
    if (image.index != displayed) continue;
    for (const DocumentRoi& roi : image.rois) {
      if (roi.type == kPencilRoi) largest = std::max<std::uint64_t>(largest, roi.points.size());
    }
  }
  if (imageCount < 2 || largest == 0) return {};
  const std::uint64_t copies = imageCount - 1;
  if (largest * copies <= budget / kBytesPerCopiedPoint) return {};
  constexpr std::uint64_t kMiB = 1u << 20;
  return refused("a pencil ROI of " + std::to_string(largest) + " points on image " + std::to_string(displayed) +
                 ", copied onto up to " + std::to_string(copies) + " images, would need about " +
                 std::to_string(largest * copies / (kMiB / kBytesPerCopiedPoint)) + " MiB, more than the " +
                 std::to_string(budget / kMiB) + " MiB allowed (half the memory)");
}

Status checkDocumentGrowth(const RoiDocument& document, std::int32_t displayed, std::size_t targets,
                           std::uint64_t budget) {
  // The ROI the plug-in propagates: the first selected one of the displayed image.
  const DocumentRoi* prime = nullptr;
  for (const DocumentImage& image : document.images) {
    if (image.index != displayed) continue;
    for (const DocumentRoi& roi : image.rois) {
      if (roi.selected) {
        prime = &roi;
        break;
      }
    }
  }
  if (!prime || targets == 0) return {};
  std::uint64_t rois = 0;
  for (const DocumentImage& image : document.images) rois += image.rois.size();
  if (rois + targets > kMaxDocumentRois) {
    return refused("its " + std::to_string(rois) + " ROIs and up to " + std::to_string(targets) +
                   " copies would make more than the " + std::to_string(kMaxDocumentRois) +
                   " ROIs a document may hold, so the outputs could not be read back");
  }
  // A copy is written as its source is, under the plug-in's name and comments (a
  // "Kesto_YYMMDD_HHMM" name, a reference point of at most 25 characters), each on an
  // image of its own; the source takes that name and a reference point of at most 33.
  // Every ROI is written with its family's number, at most the count of ROIs.
  DocumentRoi copy = *prime;
  if (copy.name.size() < 17) copy.name.assign(17, 'x');
  copy.comments.assign(25, 'x');
  copy.selected = false;
  copy.family = 0;
  const RoiDocument none{displayed, {}}, bare{displayed, {{displayed, {copy}}}};
  copy.family = static_cast<std::int32_t>(std::min<std::uint64_t>(rois + targets, kMaxRoiFamily));
  const RoiDocument one{displayed, {{displayed, {copy}}}};
  const std::uint64_t perCopy = formattedDocumentSize(one) - formattedDocumentSize(none) + 2;
  const std::uint64_t perFamily = formattedDocumentSize(one) - formattedDocumentSize(bare);
  const std::uint64_t bytes = formattedDocumentSize(document) + perFamily * rois + perCopy * targets + 17 + 33;
  if (bytes > maxDocumentBytes(budget)) {
    return refused("propagating onto up to " + std::to_string(targets) + " images would write " +
                   documentSizeProblem(bytes, maxDocumentBytes(budget)));
  }
  return {};
}

void requirePictures(const fs::path& dir) {
  // The series is loaded: the header readers kept for a next load (a descriptor each, up
  // to one per core) go, so that what a run needs from here is the same for every series.
  releaseKeptReaders();
  // Counted before any of it is taken: drawing's descriptors and the output folder with
  // its lock, held together; writing the set then opens its staging folder and a file,
  // once the plugin loader has closed its own.
  constexpr int kOutputFolderHeld = 2;
  if (Status free =
          checkFreeDescriptors(kDescriptorsForPictures + kOutputFolderHeld, "drawing and writing the outputs");
      !free) {
    fail(refused(displayText(dir.string()) + ": " + free.error().message));
  }
  if (auto prepared = preparePictures(); !prepared) {
    fail(refused(displayText((dir / "overlay.png").string()) +
                 ": cannot draw the pictures: " + prepared.error().message));
  }
}

std::vector<std::string> outputSetNames(const std::vector<std::string>& extraNames) {
  std::vector<std::string> names = {"log.txt", "rois.json", "stats.csv", "kinetics.csv", "overlay.png", "curves.png"};
  names.insert(names.end(), extraNames.begin(), extraNames.end());
  return names;
}

void addSeriesInputs(CommandInputs& inputs, const std::vector<ImagePtr>& images) {
  const std::string* last = nullptr;  // the frames of a multi-frame file follow each other
  for (const ImagePtr& image : images) {
    if (image->info().file.empty() || (last && *last == image->info().file)) continue;
    last = &image->info().file;
    inputs.add(*last, "an image of the series");
  }
}

void checkOutputFolder(CommandInputs& inputs, const fs::path& dir, const std::vector<std::string>& extraNames) {
  for (const std::string& name : outputSetNames(extraNames)) check(inputs.checkOutput(dir / name, "--out"));
}

OutputFolder prepareOutputFolder(const fs::path& dir, std::ostream& err, std::vector<std::string> extraNames) {
  OutputFolder folder;
  check(folder.open(dir, outputSetNames(extraNames), err));
  return folder;
}


HeldOutput::HeldOutput(std::ostream& out, std::ostream& err)
    : outBuffer_(*this, out), errBuffer_(*this, err), outStream_(&outBuffer_), errStream_(&errBuffer_) {}

void HeldOutput::release() {
  const std::lock_guard<std::mutex> hold(mutex_);
  for (auto& [to, text] : held_) *to << text << std::flush;
  held_.clear();
  released_ = true;
}

HeldOutput::Buffer::int_type HeldOutput::Buffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char one = traits_type::to_char_type(c);
  return xsputn(&one, 1) == 1 ? c : traits_type::eof();
}

std::streamsize HeldOutput::Buffer::xsputn(const char* s, std::streamsize n) {
  const std::lock_guard<std::mutex> hold(owner_.mutex_);
  if (owner_.released_) {
    to_.write(s, n);
    return to_ ? n : 0;
  }
  if (owner_.held_.empty() || owner_.held_.back().first != &to_) owner_.held_.emplace_back(&to_, std::string());
  owner_.held_.back().second.append(s, static_cast<std::size_t>(n));
  return n;
}

int HeldOutput::Buffer::sync() {
  const std::lock_guard<std::mutex> hold(owner_.mutex_);
  if (owner_.released_) to_.flush();
  return owner_.released_ && !to_ ? -1 : 0;
}

std::vector<OutputFile> makeOutputs(const fs::path& dir, const std::string& log, const ViewerController& viewer,
                                    const KineticsOptions& kinetics) {
  // A document its own reader refuses is no output: the set, rois.json with it, stays the old one.
  if (Status readable = checkReadableDocument(viewer, maxDocumentBytes(defaultMemoryBudget())); !readable) {
    fail(outputFailed(displayText((dir / "rois.json").string()) +
                      ": not written, as the ROI document reader would refuse it: " + readable.error().message +
                      "; no output was written"));
  }
  // The overlay takes longest to draw and encode; the curves and the text files are made
  // beside it. The drawing is prepared here, in the caller's thread, as Qt wants.
  (void)preparePictures();
  std::vector<OutputFile> files = {{"log.txt", log},     {"rois.json", {}},   {"stats.csv", {}},
                                   {"kinetics.csv", {}}, {"overlay.png", {}}, {"curves.png", {}}};
  Beside text([&] {
    files[1].bytes = writeRoiDocument(viewer);
    files[2].bytes = formatStatisticsCsv(computeRoiStatistics(viewer));
    files[3].bytes = formatKineticsCsv(displayedKinetics(viewer, kinetics), kinetics);
  });
  Status curves;
  Beside curvesBeside([&] { curves = encodePng(renderCurves(viewer, kinetics), files[5].bytes); });
  const Status overlay = encodePng(renderOverlay(viewer), files[4].bytes);
  text.wait();
  curvesBeside.wait();
  for (const auto& [index, encoded] : {std::pair<std::size_t, const Status*>{4, &overlay}, {5, &curves}}) {
    if (!*encoded)
      fail(outputFailed(displayText((dir / files[index].name).string()) + ": " + encoded->error().message));
  }
  return files;
}

void writeOutputs(OutputFolder& folder, const std::string& log, const ViewerController& viewer,
                  std::vector<OutputFile> extra, const KineticsOptions& kinetics) {
  std::vector<OutputFile> files = makeOutputs(folder.path(), log, viewer, kinetics);
  for (OutputFile& file : extra) files.push_back(std::move(file));
  check(folder.write(files));
}

void warnDoubtfulMatches(const std::vector<MatchQualityRecorder::Step>& matches, std::ostream& err) {
  std::vector<const MatchQualityRecorder::Step*> doubtful;
  for (const auto& step : matches)
    if (step.quality.doubtful) doubtful.push_back(&step);
  std::stable_sort(doubtful.begin(), doubtful.end(), [](auto* a, auto* b) { return a->toImage < b->toImage; });
  for (const auto* step : doubtful)
    err << "warning: image " << step->toImage << ": doubtful match (" << doubtText(step->quality) << ")\n";
}

// Measures all rows first and pads them in a second pass. Rows may differ in length, and widths
// count bytes, so a multi-byte character in a padded column would shift what follows it.
std::string alignedTable(const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths;
  for (const auto& row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (widths.size() <= c) widths.push_back(0);
      widths[c] = std::max(widths[c], row[c].size());
    }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // The last cell of a row gets no padding, so lines do not end in blanks. In a column 4 wide,
      // "ab" is followed by 4 spaces.
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

Script propagationScript(const PluginSettings& settings) {
  Script script{"propagate", {}};
  auto add = [&](ScriptVerb verb, std::string control, std::string value = "") {
    ScriptAction& a = script.actions.emplace_back();
    a.verb = verb;
    a.control = std::move(control);
    a.value = std::move(value);
  };
  add(ScriptVerb::Set, "useMotionCorrectionCheckBox", settings.motionCorrection ? "on" : "off");
  add(ScriptVerb::Set, "useSobelCheckBox", settings.gradient ? "on" : "off");
  add(ScriptVerb::Set, "thresholdCheckBox", settings.threshold ? "off" : "on");
  if (settings.threshold) {
    // The field's own text for the value, which it reads back as the same float.
    HeadlessTextField field;
    field.setFloatValue(*settings.threshold);
    add(ScriptVerb::Set, "thresholdTextField", field.stringValue());
  }
  for (const ControlDescription& d : guiControllerInterface().controls) {
    if (d.kind == ControlKind::Button && d.identifier == settings.direction)
      add(ScriptVerb::Press, std::string(d.name));
  }
  return script;
}

ScriptRun runScript(Host& host, const Script& script, std::ostream& out) {
  ScriptRun run;
  MatchQualityRecorder recorder;
  host.setMatchObserver(&recorder);
  struct Detach {
    Host& host;
    ~Detach() { host.setMatchObserver(nullptr); }
  } detach{host};
  HeadlessWindowLoader loader;
  vantrelFilter filter(host, loader);
  filter.initPlugin();
  filter.filterImage("vantrel");
  auto* window = dynamic_cast<HeadlessWindow*>(filter.myController->window());
  if (!window) return run;  // the controller has shown its alert
  auto* panel = window->find<HeadlessTextView>("panelText");
  std::size_t shown = 0;
  panel->setChangeHook([&](const std::string& text) {
    if (text.size() < shown) shown = 0;  // cleared
    out << std::string_view(text).substr(shown) << std::flush;
    shown = text.size();
  });
  ScriptRunner runner(host, *window);
  run.ran = runner.run(script);
  run.unselectedPropagations = runner.unselectedPropagations();
  run.drawn = runner.drawnRois();
  run.log = panel->string();
  panel->setChangeHook({});
  run.windowState = formatWindowState(*window, guiControllerInterface());
  run.matches = recorder.steps();
  return run;
}

PluginRun runPlugin(Host& host, const PluginSettings& settings, std::ostream& out) {
  const ScriptRun run = runScript(host, propagationScript(settings), out);
  return {run.log, !run.unselectedPropagations.empty(), run.matches};
}

}  // namespace vantrel
