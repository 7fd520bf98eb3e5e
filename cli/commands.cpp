#include "cli/commands.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <ostream>

#include "cli/output_files.h"
#include "io/pictures.h"
#include "io/roi_document.h"
#include "io/roi_statistics.h"
#include "plugin/vantrelFilter.h"

namespace vantrel {

namespace fs = std::filesystem;

std::uint64_t defaultMemoryBudget() {
  const long pages = ::sysconf(_SC_PHYS_PAGES), pageSize = ::sysconf(_SC_PAGESIZE);
  std::uint64_t budget = pages <= 0 || pageSize <= 0 ? std::uint64_t{8} << 30
                                                     : static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2;
  // Under a limit on the address space (ulimit -v) or the data segment, half of that.
  for (int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit limit {};
    if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
      budget = std::min<std::uint64_t>(budget, static_cast<std::uint64_t>(limit.rlim_cur) / 2);
    }
  }
  return budget;
}

std::optional<std::string> pencilCopyProblem(const RoiDocument& document, std::int32_t displayed,
                                             std::size_t imageCount, std::uint64_t budget) {
  // A point in memory (object, count, list entry) and as text in rois.json.
  constexpr std::uint64_t kBytesPerCopiedPoint = 96;
  std::uint64_t largest = 0;
  for (const DocumentImage& image : document.images) {
    if (image.index != displayed) continue;
    for (const DocumentRoi& roi : image.rois) {
      if (roi.type == kPencilRoi) largest = std::max<std::uint64_t>(largest, roi.points.size());
    }
  }
  if (imageCount < 2 || largest == 0) return std::nullopt;
  const std::uint64_t copies = imageCount - 1;
  if (largest * copies <= budget / kBytesPerCopiedPoint) return std::nullopt;
  constexpr std::uint64_t kMiB = 1u << 20;
  return "a pencil ROI of " + std::to_string(largest) + " points on image " + std::to_string(displayed) +
         ", copied onto up to " + std::to_string(copies) + " images, would need about " +
         std::to_string(largest * copies / (kMiB / kBytesPerCopiedPoint)) + " MiB, more than the " +
         std::to_string(budget / kMiB) + " MiB allowed (half the memory)";
}

std::optional<std::string> documentGrowthProblem(const RoiDocument& document, std::int32_t displayed,
                                                 std::size_t targets, std::uint64_t budget) {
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
  if (!prime || targets == 0) return std::nullopt;
  std::uint64_t rois = 0;
  for (const DocumentImage& image : document.images) rois += image.rois.size();
  if (rois + targets > kMaxDocumentRois) {
    return "its " + std::to_string(rois) + " ROIs and up to " + std::to_string(targets) +
           " copies would make more than the " + std::to_string(kMaxDocumentRois) +
           " ROIs a document may hold, so the outputs could not be read back";
  }
  // A copy is written as its source is, under the plug-in's name and comments (a
  // "Kesto_YYMMDD_HHMM" name, a reference point of at most 25 characters), each on an
  // image of its own; the source takes that name and a reference point of at most 33.
  DocumentRoi copy = *prime;
  if (copy.name.size() < 17) copy.name.assign(17, 'x');
  copy.comments.assign(25, 'x');
  copy.selected = false;
  const RoiDocument one{displayed, {{displayed, {copy}}}}, none{displayed, {}};
  const std::uint64_t perCopy = formattedDocumentSize(one) - formattedDocumentSize(none) + 2;
  const std::uint64_t bytes = formattedDocumentSize(document) + perCopy * targets + 17 + 33;
  if (bytes > maxDocumentBytes(budget)) {
    return "propagating onto up to " + std::to_string(targets) + " images would write " +
           documentSizeProblem(bytes, maxDocumentBytes(budget));
  }
  return std::nullopt;
}

void requirePictures(const fs::path& dir) {
  if (auto problem = preparePictures()) throw Refused{(dir / "overlay.png").string() + ": cannot draw the pictures: " + *problem};
}

void prepareOutputFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) throw Refused{dir.string() + ": cannot create the output folder" +
                                                  (ec ? ": " + ec.message() : "")};
}

void writeOutputs(const fs::path& dir, const std::string& log, const ViewerController& viewer) {
  // Every output is written under a temporary name first and only then renamed into
  // place, so that a failure leaves none of the new files beside the old ones.
  struct Staged {
    fs::path temp, final;
  };
  std::vector<Staged> staged;
  auto abandon = [&](const std::string& why) {
    std::error_code ignored;
    for (const Staged& s : staged) fs::remove(s.temp, ignored);
    throw Refused{why};
  };
  auto stage = [&](const char* name, auto&& write) {
    const fs::path final = dir / name;
    const fs::path temp = dir / ("." + std::string(name) + ".new" + std::to_string(::getpid()));
    staged.push_back({temp, final});
    if (std::optional<std::string> error = write(temp)) {
      // Name the output, not its temporary file.
      if (auto at = error->find(temp.string()); at != std::string::npos) error->replace(at, temp.string().size(), final.string());
      abandon(*error);
    }
  };
  stage("log.txt", [&](const fs::path& p) { return writeFileAtomically(p, log); });
  stage("rois.json", [&](const fs::path& p) { return writeFileAtomically(p, writeRoiDocument(viewer)); });
  stage("stats.csv", [&](const fs::path& p) {
    return writeFileAtomically(p, formatStatisticsCsv(computeRoiStatistics(viewer)));
  });
  stage("overlay.png", [&](const fs::path& p) { return writeOverlayPng(viewer, p.string()); });
  stage("curves.png", [&](const fs::path& p) { return writeCurvesPng(viewer, p.string()); });
  // A folder in the place of an output would fail its rename after others had gone.
  for (const Staged& s : staged) {
    std::error_code ec;
    if (fs::is_directory(s.final, ec)) abandon(s.final.string() + ": cannot write: a folder is in the way");
  }
  for (std::size_t k = 0; k < staged.size(); ++k) {
    std::error_code ec;
    fs::rename(staged[k].temp, staged[k].final, ec);
    if (ec) {
      staged.erase(staged.begin(), staged.begin() + static_cast<std::ptrdiff_t>(k));
      abandon(staged.front().final.string() + ": cannot write: " + ec.message());
    }
  }
}

PluginRun runPlugin(Host& host, const PluginSettings& settings, std::ostream& out) {
  PluginRun run;
  const ViewerPtr viewer = host.viewers().frontMostDisplayed2DViewer();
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
  // Set the controls as a user would: click what differs from the wanted state.
  auto setBox = [&](const char* name, bool on) {
    auto* box = window->find<HeadlessCheckBox>(name);
    if (box && (box->state() == kOnState) != on) box->click();
  };
  setBox("useMotionCorrectionCheckBox", settings.motionCorrection);
  setBox("useSobelCheckBox", settings.gradient);
  setBox("thresholdCheckBox", !settings.threshold.has_value());
  if (settings.threshold) {
    if (auto* field = window->find<HeadlessTextField>("thresholdTextField")) field->setFloatValue(*settings.threshold);
  }
  if (viewer) {
    const std::int32_t current = viewer->imageView().curImage();
    const auto& list = viewer->roiList().at(static_cast<std::size_t>(current));
    run.nothingSelected = !list.empty() && std::none_of(list.begin(), list.end(), [&](const RoiPtr& roi) {
      return viewer->isSelected(roi);
    });
  }
  if (HeadlessButton* button = window->buttonWithIdentifier(settings.direction)) button->click();
  run.log = panel->string();
  panel->setChangeHook({});
  return run;
}

}  // namespace vantrel
