#include "cli/commands.h"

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
  if (pages <= 0 || pageSize <= 0) return std::uint64_t{8} << 30;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) / 2;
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

OutputFolder prepareOutputFolder(const fs::path& dir, std::ostream& err, std::vector<std::string> extraNames) {
  OutputFolder folder;
  std::vector<std::string> names = {"log.txt", "rois.json", "stats.csv", "overlay.png", "curves.png"};
  names.insert(names.end(), extraNames.begin(), extraNames.end());
  if (auto error = folder.open(dir, std::move(names), err)) {
    throw Refused{*error};
  }
  return folder;
}

void writeOutputs(OutputFolder& folder, const std::string& log, const ViewerController& viewer,
                  std::vector<OutputFile> extra) {
  std::vector<OutputFile> files;
  files.push_back({"log.txt", log});
  files.push_back({"rois.json", writeRoiDocument(viewer)});
  files.push_back({"stats.csv", formatStatisticsCsv(computeRoiStatistics(viewer))});
  for (const auto& [name, render] : {std::pair{"overlay.png", &renderOverlay}, std::pair{"curves.png", &renderCurves}}) {
    OutputFile& png = files.emplace_back(OutputFile{name, {}});
    if (auto error = encodePng(render(viewer), png.bytes)) throw OutputFailure{(folder.path() / name).string() + ": " + *error};
  }
  for (OutputFile& file : extra) files.push_back(std::move(file));
  if (auto error = folder.write(files)) throw OutputFailure{*error};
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
    if (d.kind == ControlKind::Button && d.identifier == settings.direction) add(ScriptVerb::Press, std::string(d.name));
  }
  return script;
}

ScriptRun runScript(Host& host, const Script& script, std::ostream& out) {
  ScriptRun run;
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
  run.stopped = runner.run(script);
  run.unselectedPropagations = runner.unselectedPropagations();
  run.drawn = runner.drawnRois();
  run.log = panel->string();
  panel->setChangeHook({});
  run.windowState = formatWindowState(*window, guiControllerInterface());
  return run;
}

PluginRun runPlugin(Host& host, const PluginSettings& settings, std::ostream& out) {
  const ScriptRun run = runScript(host, propagationScript(settings), out);
  return {run.log, !run.unselectedPropagations.empty()};
}

}  // namespace vantrel
