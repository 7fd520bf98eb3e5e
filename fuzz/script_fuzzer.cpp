// Scripts on any text. A script that reads must format back to lines that read as the
// same actions; one that also passes the check must run on a small study without a
// fault, and whatever it stops at must name its line.

#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "plugin/vantrelFilter.h"
#include "script/script.h"

namespace {

using namespace vantrel;

// Pixel values depend only on the position and k, so a failing input replays alike; the first
// pixels of planes 0, 1 and 2 are 0, 5 and 10.
ImagePtr plane(int k) {
  auto image = std::make_shared<SeriesImage>(24, 24);
  for (int i = 0; i < 24 * 24; ++i) image->fImage()[i] = static_cast<float>((i * 7 + k * 5) % 13);
  return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ScriptRead read = parseScript(text, "fuzz.txt");
  // Exactly one of the two must hold: a script with no errors, or errors with no script.
  fuzz::require(read.script.has_value() == read.errors.empty(), "neither a script nor errors, or both");
  if (!read.script) {
    for (const auto& error : read.errors)
      fuzz::require(error.rfind("fuzz.txt:", 0) == 0, "a problem that does not name the file");
    return 0;
  }
  const Script& script = *read.script;
  std::string formatted;
  for (const ScriptAction& action : script.actions) formatted += formatScriptAction(action) + "\n";
  const ScriptRead again = parseScript(formatted, "again.txt");
  fuzz::require(again.script.has_value(), "a formatted script does not read back");
  // Equal sizes also keep the index into the second script in range in the loop below.
  fuzz::require(again.script->actions.size() == script.actions.size(), "a formatted script reads as other actions");
  for (std::size_t k = 0; k < script.actions.size(); ++k) {
    // Actions are compared by their formatted text, so formatting must be stable after one round
    // trip.
    fuzz::require(formatScriptAction(again.script->actions[k]) == formatScriptAction(script.actions[k]),
                  "a formatted line reads back as another action");
  }

  RecordingAlerts alerts;
  // Host keeps a reference to the alerts, so they are declared first and destroyed after it.
  Host host(alerts);
  auto viewer = std::make_shared<ViewerController>(std::vector<ImagePtr>{plane(0), plane(1), plane(2)});
  auto roi = ROI::initWithType(kRectangleRoi, 1.0f, 1.0f, {});
  roi->setROIRect({4, 4, 6, 6});
  roi->setName("Kesto_a");
  // One selected rectangle on the first image gives actions something to work on.
  viewer->roiList()[0].push_back(roi);
  viewer->selectROI(roi, true);
  // A script that fails the check is a valid outcome and ends here; the runner gets only scripts
  // that passed.
  if (!checkScript(script, *viewer).errors.empty()) return 0;
  host.viewers().open(viewer);
  HeadlessWindowLoader loader;
  vantrelFilter filter(host, loader);
  filter.filterImage("vantrel");
  Window* window = filter.myController->window();
  fuzz::require(window != nullptr, "no control window");
  ScriptRunner runner(host, *window);
  // Stopping is allowed; the message must carry fuzz.txt because the script run is the first one
  // parsed, not the one read back.
  if (const Status done = runner.run(script); !done)
    fuzz::require(done.error().message.rfind("fuzz.txt:", 0) == 0, "a stop that does not name the line");
  // The text is dropped; the call only has to get through whatever state the run left, even after
  // a stop.
  formatWindowState(*window, guiControllerInterface());
  return 0;
}
