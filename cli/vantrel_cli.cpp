#include "cli/vantrel_cli.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <ostream>

#include "cli/commands.h"
#include "cli/output_files.h"
#include "host/numbers.h"
#include "io/dicom_series.h"
#include "io/pictures.h"
#include "io/roi_document.h"
#include "io/roi_formats.h"
#include "io/roi_statistics.h"
#include "io/imagej_roiset.h"
#include "io/rtstruct.h"
#include "plugin/vantrelFilter.h"

namespace vantrel {

namespace {

namespace fs = std::filesystem;

bool stderrIsTerminal(const std::ostream& err) { return &err == &std::cerr && ::isatty(STDERR_FILENO); }

std::vector<ImagePtr> loadSeries(const std::string& path, const std::optional<std::string>& uid, std::ostream& err) {
  SeriesLoadOptions options;
  options.seriesUid = uid;
  options.warn = [&err](const std::string& message) { err << "warning: " << message << "\n"; };
  if (stderrIsTerminal(err)) {
    options.progress = [&err](std::size_t done, std::size_t total) {
      err << "\rloading " << done << "/" << total << (done == total ? "\n" : "") << std::flush;
    };
  }
  SeriesLoadResult result = loadDicomSeries(path, options);
  if (result.needsSeriesChoice) {
    std::string message = path + ": holds " + std::to_string(result.series.size()) +
                          " series; choose one with --series UID:";
    for (const auto& s : result.series) {
      message += "\n  " + s.uid + "  (" + std::to_string(s.imageCount) + " images)" +
                 (s.description.empty() ? "" : "  " + s.description);
    }
    throw Refused{message};
  }
  if (!result.error.empty()) throw Refused{result.error};
  if (result.images.empty()) throw Refused{path + ": no image found"};
  return std::move(result.images);
}

// A JSON ROI document, an RT Structure Set of the series or an ImageJ ROI set.
RoiDocument readDocument(const std::string& path, const std::vector<ImagePtr>& images, std::ostream& err) {
  std::string text;
  if (auto error = readWholeFile(path, text, 512u << 20)) throw Refused{*error};
  const std::string name = fs::path(path).filename().string();
  std::vector<std::string> warnings;
  RoiDocumentRead read = readRoisOfAnyFormat(text, images, name, warnings);
  for (const std::string& warning : warnings) err << "warning: " << warning << "\n";
  if (!read.document) throw Refused{read.error};
  return std::move(*read.document);
}

ViewerPtr makeViewer(std::vector<ImagePtr> images, const RoiDocument& document) {
  auto viewer = std::make_shared<ViewerController>(std::move(images));
  if (auto error = applyRoiDocument(document, *viewer)) throw Refused{*error};
  return viewer;
}

std::optional<float> parseThreshold(const std::string& text) {
  if (text == "auto") return std::nullopt;
  float value = 0.0f;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (text.empty() || ec != std::errc{} || ptr != end || !std::isfinite(value)) {
    throw Refused{"--threshold: \"" + text + "\" is neither auto nor a number such as 45 or 12.5"};
  }
  return value;
}

std::string describeSelection() {
  return "No ROI of the displayed image was selected, so nothing was propagated (the plug-in "
         "selected the last ROI of the image and stopped). Mark the ROI to propagate with "
         "\"selected\": true in the ROI document.";
}

// The RT Structure Set of the viewer's ROIs; Refused when the series cannot have one.
std::string rtStructOf(const std::vector<ImagePtr>& images, const RoiDocument& document, const std::string& path) {
  RtStructWrite rt = writeRtStruct(images, document);
  if (!rt.error.empty()) throw Refused{"--rtstruct " + path + ": " + rt.error};
  return std::move(rt.bytes);
}

void writeExchangeFile(const std::string& path, const std::string& bytes) {
  if (auto error = writeOutputFile(path, bytes)) throw OutputFailure{*error};
}

std::string roiSetOf(const RoiDocument& document, const std::string& path) {
  RoiSetWrite set = writeImageJRoiSet(document);
  if (!set.error.empty()) throw Refused{"--imagej-roiset " + path + ": " + set.error};
  return std::move(set.bytes);
}

int runPropagate(const std::string& series, const std::optional<std::string>& uid, const std::string& roisPath,
                 std::optional<int> image, const PluginSettings& settings, const fs::path& outDir,
                 const std::optional<std::string>& rtstructPath, const std::optional<std::string>& roiSetPath,
                 std::ostream& out, std::ostream& err) {
  std::vector<ImagePtr> images = loadSeries(series, uid, err);
  const RoiDocument document = readDocument(roisPath, images, err);
  // Refused before the run rather than after it.
  if (rtstructPath) (void)rtStructOf(images, document, *rtstructPath);
  if (roiSetPath) (void)roiSetOf(document, *roiSetPath);
  const std::size_t count = images.size();
  ViewerPtr viewer = makeViewer(std::move(images), document);
  if (image) {
    if (*image < 0 || static_cast<std::size_t>(*image) >= count) {
      throw Refused{"--image " + std::to_string(*image) + ": the series has images 0 to " + std::to_string(count - 1)};
    }
    viewer->setDisplayedImage(*image);
  }
  if (auto problem = pencilCopyProblem(document, viewer->imageView().curImage(), count, defaultMemoryBudget())) {
    throw Refused{fs::path(roisPath).filename().string() + ": " + *problem};
  }
  OutputFolder folder = prepareOutputFolder(outDir, err);

  StreamAlerts alerts(err);
  Host host(alerts);
  host.viewers().open(viewer);
  const PluginRun run = runPlugin(host, settings, out);
  writeOutputs(folder, run.log, *viewer);
  if (rtstructPath || roiSetPath) {
    const RoiDocument after = roiDocumentFromViewer(*viewer);
    if (rtstructPath) writeExchangeFile(*rtstructPath, rtStructOf(viewer->pixList(), after, *rtstructPath));
    if (roiSetPath) writeExchangeFile(*roiSetPath, roiSetOf(after, *roiSetPath));
  }
  if (run.nothingSelected) {
    err << describeSelection() << "\n";
    return kExitNothingSelected;
  }
  return alerts.count() > 0 ? kExitAlert : kExitOk;
}

int runInfo(const std::string& series, const std::optional<std::string>& uid, std::ostream& out, std::ostream& err) {
  SeriesLoadOptions options;
  options.seriesUid = uid;
  options.warn = [&err](const std::string& message) { err << "warning: " << message << "\n"; };
  SeriesLoadResult result = loadDicomSeries(series, options);
  for (const auto& s : result.series) {
    out << "series " << (s.uid.empty() ? "(no UID)" : s.uid) << ": " << s.imageCount << " images"
        << (s.description.empty() ? "" : ", " + s.description) << "\n";
  }
  if (result.needsSeriesChoice) {
    err << series << ": choose a series with --series UID to list its images\n";
    return kExitRefusedInput;
  }
  if (!result.error.empty()) throw Refused{result.error};
  out << "index\tfile\tframe\tslice location\tacquisition time (s)\tsize\tpixel spacing (mm)\n";
  for (std::size_t k = 0; k < result.images.size(); ++k) {
    const SeriesImage& im = *result.images[k];
    out << k << "\t" << im.info().file << "\t" << im.info().frame << "\t" << formatFixed(im.sliceLocation(), 3) << "\t"
        << formatFixed(im.info().acquisitionTime, 3) << "\t" << im.pwidth() << "x" << im.pheight() << "\t"
        << formatFixed(im.pixelSpacingX(), 4) << " x " << formatFixed(im.pixelSpacingY(), 4) << "\n";
  }
  return kExitOk;
}

int runStats(const std::string& series, const std::optional<std::string>& uid, const std::string& roisPath,
             const std::optional<std::string>& csvPath, std::ostream& out, std::ostream& err) {
  std::vector<ImagePtr> images = loadSeries(series, uid, err);
  const RoiDocument document = readDocument(roisPath, images, err);
  ViewerPtr viewer = makeViewer(std::move(images), document);
  const std::string csv = formatStatisticsCsv(computeRoiStatistics(*viewer));
  if (!csvPath || *csvPath == "-") {
    out << csv;
    return kExitOk;
  }
  if (auto error = writeOutputFile(*csvPath, csv)) throw OutputFailure{*error};
  return kExitOk;
}

struct ExportTargets {
  std::optional<std::string> rtstruct;
  std::optional<std::string> roiSet;
  std::optional<std::string> json;
};

int runExport(const std::string& series, const std::optional<std::string>& uid, const std::string& roisPath,
              const ExportTargets& to, std::ostream& err) {
  if (!to.rtstruct && !to.roiSet && !to.json) {
    throw Refused{"export: name an output (--rtstruct FILE, --imagej-roiset FILE, --json FILE)"};
  }
  std::vector<ImagePtr> images = loadSeries(series, uid, err);
  const RoiDocument read = readDocument(roisPath, images, err);
  // Through the viewer, as every other output: the same document the other commands write.
  ViewerPtr viewer = makeViewer(images, read);
  const RoiDocument document = roiDocumentFromViewer(*viewer);
  // Every output made before any is written: a refused one leaves the others unwritten too.
  std::string rt, set;
  if (to.rtstruct) rt = rtStructOf(images, document, *to.rtstruct);
  if (to.roiSet) set = roiSetOf(document, *to.roiSet);
  if (to.json) {
    if (auto error = writeOutputFile(*to.json, formatRoiDocument(document))) throw OutputFailure{*error};
  }
  if (to.rtstruct) writeExchangeFile(*to.rtstruct, rt);
  if (to.roiSet) writeExchangeFile(*to.roiSet, set);
  return kExitOk;
}

const char* kExitCodes =
    "Exit status: 0 the command did its work; 1 refused input (options, series, ROI document,\n"
    "output folder); 2 the plug-in showed an alert (printed on stderr as \"title: message\");\n"
    "3 no ROI of the displayed image was selected, so nothing was propagated; 4 the work was\n"
    "done but its outputs, or standard output, could not be written (the message says which\n"
    "and why; an output folder then keeps its earlier outputs).";

}  // namespace

int runVantrel(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{
      "vantrel: propagates a region of interest drawn on one image of a dynamic series onto every\n"
      "other time point of the same slice, in place or following the motion found by binary\n"
      "template matching, and writes the log, the ROIs, their statistics and pictures."};
  app.name("vantrel");
  app.footer(kExitCodes);
  app.require_subcommand(1);
  app.set_help_all_flag("--help-all", "Show the help of every command");

  std::string outDir = "vantrel-demo";
  auto* demo = app.add_subcommand("demo", "Propagate through the built-in phantom series with motion correction "
                                          "and the gradient, print the log and how far each copy lies from the truth");
  demo->add_option("--out", outDir, "Folder for log.txt, rois.json, stats.csv, overlay.png, curves.png")
      ->capture_default_str();

  std::string series, roisPath, direction = "entireSeries", threshold = "auto", propagateOut = "vantrel-out";
  std::optional<std::string> uid;
  std::optional<int> image;
  bool motion = false, gradient = false;
  auto* propagate = app.add_subcommand("propagate", "Propagate the selected ROI of a DICOM series' displayed image");
  propagate->add_option("SERIES", series, "DICOM file, or folder searched recursively")->required();
  propagate->add_option("--rois", roisPath, "ROI document (JSON), RT Structure Set of the series or ImageJ ROI set; its selected ROI on the displayed image is propagated")
      ->required();
  propagate->add_option("--series", uid, "Series Instance UID, when the files hold several series");
  propagate->add_option("--image", image, "Displayed image index (overrides the document's)");
  propagate->add_option("--direction", direction, "Which way to propagate")
      ->check(CLI::IsMember({"forward", "backward", "entireSeries"}))
      ->capture_default_str();
  propagate->add_flag("--motion-correction", motion, "Follow the motion between images (binary template matching)");
  propagate->add_flag("--gradient", gradient, "Match the Sobel gradient magnitude instead of the raw pixels");
  propagate->add_option("--threshold", threshold, "Mask threshold of the matching: auto (the window's mean) or a value")
      ->capture_default_str();
  propagate->add_option("--out", propagateOut, "Output folder")->capture_default_str();
  std::optional<std::string> rtstructPath;
  propagate->add_option("--rtstruct", rtstructPath, "Also write the ROIs after the run as a DICOM RT Structure Set");
  std::optional<std::string> roiSetPath;
  propagate->add_option("--imagej-roiset", roiSetPath, "Also write the ROIs after the run as an ImageJ ROI set (zip)");

  std::string phantomDir;
  auto* phantom = app.add_subcommand("phantom", "Write the built-in phantom as a DICOM series of files");
  phantom->add_option("DIR", phantomDir, "Folder to write into (created if missing)")->required();

  auto* info = app.add_subcommand("info", "List the series found and each image of the chosen one");
  info->add_option("SERIES", series, "DICOM file, or folder searched recursively")->required();
  info->add_option("--series", uid, "Series Instance UID to list");

  std::optional<std::string> csvPath;
  auto* stats = app.add_subcommand("stats", "Statistics of the ROIs of a document, as CSV");
  stats->add_option("SERIES", series, "DICOM file, or folder searched recursively")->required();
  stats->add_option("--rois", roisPath, "ROI document (JSON), RT Structure Set of the series or ImageJ ROI set")->required();
  stats->add_option("--series", uid, "Series Instance UID, when the files hold several series");
  stats->add_option("--csv", csvPath, "Write the CSV here instead of to stdout (- for stdout)");

  ExportTargets exportTo;
  auto* exportCommand = app.add_subcommand("export", "Write the ROIs of a document in other formats");
  exportCommand->add_option("SERIES", series, "DICOM file, or folder searched recursively")->required();
  exportCommand->add_option("--rois", roisPath, "ROI document (JSON), RT Structure Set of the series or ImageJ ROI set")->required();
  exportCommand->add_option("--series", uid, "Series Instance UID, when the files hold several series");
  exportCommand->add_option("--rtstruct", exportTo.rtstruct, "DICOM RT Structure Set to write");
  exportCommand->add_option("--imagej-roiset", exportTo.roiSet, "ImageJ ROI set (RoiSet.zip) to write");
  exportCommand->add_option("--json", exportTo.json, "ROI document (JSON) to write");

  app.footer(std::string(kExitCodes) +
             "\n\nExamples:\n"
             "  vantrel demo --out demo                       the built-in phantom, outputs in demo/\n"
             "  vantrel phantom series && vantrel info series  the phantom as DICOM files, then their list\n"
             "  vantrel propagate series --rois rois.json --motion-correction --gradient --out result");
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp&) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    err << "vantrel: " << e.what() << "\nRun 'vantrel --help' for the commands.\n";
    return kExitRefusedInput;
  }

  try {
    if (*demo) return runDemo(outDir, out, err);
    if (*propagate) {
      PluginSettings settings{direction, motion, gradient, parseThreshold(threshold)};
      return runPropagate(series, uid, roisPath, image, settings, propagateOut, rtstructPath, roiSetPath, out, err);
    }
    if (*phantom) return runPhantom(phantomDir, err);
    if (*info) return runInfo(series, uid, out, err);
    if (*stats) return runStats(series, uid, roisPath, csvPath, out, err);
    if (*exportCommand) return runExport(series, uid, roisPath, exportTo, err);
  } catch (const Refused& refused) {
    err << "vantrel: " << refused.message << "\n";
    return kExitRefusedInput;
  } catch (const OutputFailure& failure) {
    err << "vantrel: " << failure.message << "\n";
    return kExitOutputFailed;
  } catch (const std::bad_alloc&) {
    err << "vantrel: not enough memory\n";
    return kExitRefusedInput;
  }
  return kExitRefusedInput;
}

}  // namespace vantrel
