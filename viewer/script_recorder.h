#pragma once

// Tools > Record script: what the user does in the control window and in the recorded
// viewer (image changes, selection, drawing), written as script lines that `vantrel run`
// and Tools > Run script replay. Edits that no script line can do (dragging or deleting
// ROIs by hand, renaming, undo) are written as comments and counted, since a replay
// would not repeat them.

#include <QString>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "host/viewer_controller.h"
#include "plugin/window.h"

namespace vantrel {

class ScriptRecorder {
 public:
  /// Starts on `viewer` as it is now: its displayed image and selection are the
  /// script's first lines; `series` names it in the first comment.
  ScriptRecorder(QString path, const ViewerController& viewer, const std::string& series);

  const QString& path() const { return path_; }
  /// The script as recorded so far.
  std::string text() const;
  /// Writes the script to its file (replacing it whole).
  Status write() const;
  /// How many of the user's edits a replay cannot repeat.
  int unrecorded() const { return unrecorded_; }

  // The recorded viewer.
  void imageShown(int index);
  /// The selection may have changed by the user's clicks.
  void selectionChanged(const ViewerController& viewer);
  /// The user drew `roi` on the displayed image.
  void drawn(const ViewerController& viewer, const RoiPtr& roi);
  /// An edit no script line does.
  void unrecordable(const ViewerController& viewer, const QString& what);

  // The control window.
  /// Before `sender`'s action runs.
  void beforeCommand(Window& window, Control& sender);
  /// After it: what the command itself changed is what a replay's command changes too.
  void afterCommand(Window& window, const ViewerController* viewer);

 private:
  void add(std::string line, const char* coalesceKind = nullptr);
  /// The settable controls' values that differ from what a replay's window has.
  void catchUp(Window& window, const Control* except);
  void takeState(Window& window);

  QString path_;
  std::string header_;
  std::vector<std::string> lines_;
  std::string lastKind_;                      // "image" or a control's name: consecutive lines of one kind collapse
  std::map<std::string, std::string> known_;  // the control values a replay has by now
  std::vector<RoiPtr> selection_;             // a replay's selection
  int unrecorded_ = 0;
};

}  // namespace vantrel
