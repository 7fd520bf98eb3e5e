#include "cli/commands.h"

#include <algorithm>
#include <ostream>

#include "cli/output_files.h"
#include "io/pictures.h"
#include "io/roi_document.h"
#include "io/roi_statistics.h"
#include "plugin/vantrelFilter.h"

namespace vantrel {

namespace fs = std::filesystem;

void prepareOutputFolder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) throw Refused{dir.string() + ": cannot create the output folder" +
                                                  (ec ? ": " + ec.message() : "")};
}

void writeOutputs(const fs::path& dir, const std::string& log, const ViewerController& viewer) {
  auto check = [](std::optional<std::string> error) {
    if (error) throw Refused{*error};
  };
  check(writeFileAtomically(dir / "log.txt", log));
  check(writeFileAtomically(dir / "rois.json", writeRoiDocument(viewer)));
  check(writeFileAtomically(dir / "stats.csv", formatStatisticsCsv(computeRoiStatistics(viewer))));
  check(writeOverlayPng(viewer, (dir / "overlay.png").string()));
  check(writeCurvesPng(viewer, (dir / "curves.png").string()));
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
