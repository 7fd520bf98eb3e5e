#pragma once

// Scripts: the control window and the viewer driven from a text file, one action a line,
// as a user would drive them. A script is read and checked whole before any of it runs;
// then the runner presses, sets, selects and draws on a host's window and front-most
// viewer. Nothing here knows which host it runs in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "host/geometry.h"
#include "host/host.h"
#include "plugin/window.h"

namespace vantrel {

class GUIcontroller;

enum class ScriptVerb { Image, Set, Press, Select, Deselect, Draw };

/// One line's action.
struct ScriptAction {
  ScriptVerb verb = ScriptVerb::Image;
  int line = 0;  // 1-based line of the source; 0 for actions built in code
  // image
  std::int32_t image = 0;
  // set, press: the control's name in the window; set: its new value as written
  // ("on"/"off" for a check box, an integer for a slider, the typed text of a field)
  std::string control;
  std::string value;
  // select, deselect: the ROI of the displayed image, by name or by its place in the
  // image's list; neither for a deselect of every ROI
  std::optional<std::string> roiName;
  std::optional<std::int32_t> roiIndex;
  bool also = false;  // select: the other selected ROIs stay selected (a shift-click)
  // draw: the shape's type code, its rect (as in the ROI document: oval by its centre),
  // a pencil's points, and the new ROI's name (empty: none, as the viewer's tools give)
  std::int32_t shape = 0;
  Rect2D rect;
  std::vector<std::pair<float, float>> points;
  std::string name;
};

struct Script {
  std::string source;  // the file name that messages start with, as displayText shows it
  std::vector<ScriptAction> actions;
};

/// Either a whole script or every problem found, each "source:line: what is wrong".
struct ScriptRead {
  std::optional<Script> script;
  std::vector<std::string> errors;
  /// The lines that could be read, also when others could not: checked with them, so
  /// that every problem is told in one round.
  Script readable;
};

/// Largest script text, and most points of one drawn pencil (as an ROI document allows).
inline constexpr std::size_t kMaxScriptBytes = 64u << 20;

/// Reads a script for the plug-in's control window: the words, the control names and
/// kinds, and the kinds of values. `#` starts a comment outside quotes; blank lines are
/// skipped.
ScriptRead parseScript(std::string_view text, std::string_view sourceName);

/// The script line of an action; parseScript reads it back to the same action.
std::string formatScriptAction(const ScriptAction& action);

/// What the check learns of a script.
struct ScriptCheck {
  std::vector<std::string> errors;  // "source:line: what is wrong"
  /// The displayed image at each press of a propagation button, in order.
  std::vector<std::int32_t> propagatedFrom;
};

/// Checks a read script against the viewer it will start on: images inside the series,
/// ROI names that some ROI has (in the viewer, or drawn by an earlier line), and no
/// control used while the window hides it. The window's state is followed on a scratch
/// control window with no viewer, so the check changes nothing.
ScriptCheck checkScript(const Script& script, const ViewerController& viewer);

/// Every problem of a read script on `viewer`, in line order: the lines that cannot be
/// read and, for the readable ones, what the check finds. Empty when it can run.
std::vector<std::string> scriptProblems(const ScriptRead& read, const ViewerController& viewer);

/// Runs scripts on a host's front-most viewer and a control window.
class ScriptRunner {
 public:
  ScriptRunner(Host& host, Window& window) : host_(host), window_(window) {}

  /// Runs every action in order. An action that cannot be done (no viewer, no such ROI
  /// on the displayed image) stops the script: its Error, "source:line: what" with
  /// kExitScriptStopped.
  Status run(const Script& script);
  /// Runs one action.
  Status runAction(const ScriptAction& action, std::string_view source = "script");

  /// Lines (0 for actions built in code) where a propagation button was pressed while no
  /// ROI of the displayed image was selected, so that nothing was propagated.
  const std::vector<int>& unselectedPropagations() const { return unselected_; }
  /// The ROIs that draw lines made.
  const std::vector<RoiPtr>& drawnRois() const { return drawn_; }

 private:
  Host& host_;
  Window& window_;
  std::vector<int> unselected_;
  std::vector<RoiPtr> drawn_;
};

/// A user's click on a check box: off or mixed turns on, on turns off; then its action.
void clickCheckBox(CheckBox& box);

/// The window as JSON: every control of the interface file in its order with its kind,
/// whether it is hidden and its state, value or text; the read-out's text; the hidden
/// controls' names.
std::string formatWindowState(Window& window, const InterfaceFile& file);

}  // namespace vantrel
