#pragma once

// Undo and redo for one viewer: each step holds the viewer's ROI lists before and after
// it (and the pixel plane a command replaced), so that drawing, moving, deleting,
// loading and every plug-in command can be taken back whatever did them.

#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/viewer_controller.h"

class QUndoStack;

namespace vantrel {

/// One ROI as it stood: the object (kept, so that undo gives the same ROI back) and
/// everything an edit can change in it.
struct RoiState {
  RoiPtr roi;
  Rect2D rect;
  std::vector<std::pair<float, float>> points;
  std::string name;
  std::string comments;
  std::int32_t mode = 0;
  std::optional<MatchQuality> match;  // a move of the copy drops it; undo brings it back
};

using RoiStateLists = std::vector<std::vector<RoiState>>;

/// The ROI lists and the selection of a viewer at one moment. The lists are shared: a
/// step's "after" is the next step's "before", and is kept once.
struct ViewerState {
  std::shared_ptr<const RoiStateLists> lists = std::make_shared<const RoiStateLists>();
  std::vector<RoiPtr> selection;
};

ViewerState captureState(const ViewerController& viewer);
/// Whether both states hold the same ROIs with the same contents; the selection is not
/// compared.
bool sameRois(const ViewerState& a, const ViewerState& b);
/// Puts the state's ROIs back into the viewer's lists, with their contents and selection.
void restoreState(ViewerController& viewer, const ViewerState& state);

/// A pixel plane a command replaced.
struct PlaneChange {
  std::size_t index = 0;
  std::vector<float> before;
  std::vector<float> after;
};

class EditHistory : public QObject {
  Q_OBJECT

 public:
  explicit EditHistory(QObject* parent = nullptr);
  ~EditHistory() override;

  /// Starts afresh on `viewer` (or none): no step, its ROIs count as saved.
  void setViewer(ViewerPtr viewer);
  QUndoStack* stack() const { return stack_; }

  /// Makes what changed in the ROIs since the last step one step named `text`; with no
  /// change in the ROIs only the selection is taken in.
  void record(const QString& text);
  /// Before a command that may replace the displayed image's plane, or, for a script
  /// that may show other images, any plane (each is kept until the command ends).
  void beginCommand(bool everyPlane = false);
  /// After it: one step with the ROI changes and the planes that changed.
  void endCommand(const QString& text);
  /// The ROIs of the last recorded step, as they were before the running command.
  const ViewerState& committed() const { return committed_; }

  /// The ROIs as they are now are saved (or were just loaded).
  void markSaved();
  /// Whether the ROIs differ from the saved ones.
  bool roisUnsaved() const;
  /// Whether image `index`'s plane is no longer the one loaded.
  bool planeModified(std::size_t index) const;
  /// What replaced a modified plane, e.g. "Try gradient"; empty when it is as loaded.
  QString planeModification(std::size_t index) const;

  /// Applies a step's state; for the steps' undo and redo.
  void apply(const ViewerState& state, const std::vector<PlaneChange>& planes, bool forward, const QString& text);

 signals:
  /// An undo or redo changed the viewer.
  void restored();
  /// A step was recorded, undone or redone, or the ROIs were saved.
  void changed();

 private:
  ViewerPtr viewer_;
  QUndoStack* stack_;
  ViewerState committed_;
  ViewerState saved_;
  std::vector<std::pair<std::size_t, std::vector<float>>> planesBefore_;
  std::map<std::size_t, std::vector<QString>> modified_;  // plane index: the commands that changed it, in order
};

}  // namespace vantrel
