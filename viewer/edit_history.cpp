/*
 * Gives one viewer undo and redo through whole snapshots of its ROIs, plus copies of the image
 * planes a command changed. Edits are made on the viewer first; record() then compares a new
 * snapshot with committed_, the last known state, and pushes a step holding both. A command that
 * may change pixels runs between beginCommand(), which copies planes, and endCommand(), which
 * keeps those that differ. Undo and redo come back through apply(). saved_ is a separate snapshot
 * that tells whether ROIs are unsaved.
 */
#include "viewer/edit_history.h"

#include <QUndoCommand>
#include <QUndoStack>
#include <algorithm>

namespace vantrel {

namespace {

// Long enough for an afternoon's work; each step holds two copies of the ROI lists.
constexpr int kUndoLimit = 200;

// The pointer is compared too, so an ROI replaced by an equal one counts as a change.
bool sameContent(const RoiState& a, const RoiState& b) {
  return a.roi == b.roi && a.rect.x == b.rect.x && a.rect.y == b.rect.y && a.rect.width == b.rect.width &&
         a.rect.height == b.rect.height && a.points == b.points && a.name == b.name && a.comments == b.comments &&
         a.mode == b.mode && a.match == b.match;
}

// One undo step with the states on both sides of an edit. Its reference to the history holds
// because the stack that owns the steps is the history's child.
class Step : public QUndoCommand {
 public:
  Step(EditHistory& history, const QString& text, ViewerState before, ViewerState after,
       std::vector<PlaneChange> planes)
      : QUndoCommand(text),
        history_(history),
        before_(std::move(before)),
        after_(std::move(after)),
        planes_(std::move(planes)) {}

  // QUndoStack::push() calls redo() at once. Applying the step then would add its text to
  // modified_ a second time, as endCommand() has already done so.
  void redo() override {
    // The first redo is the edit itself, already done.
    if (first_) {
      first_ = false;
      return;
    }
    history_.apply(after_, planes_, true, text());
  }
  void undo() override { history_.apply(before_, planes_, false, text()); }

 private:
  EditHistory& history_;
  ViewerState before_;
  ViewerState after_;
  std::vector<PlaneChange> planes_;
  bool first_ = true;
};

}  // namespace

ViewerState captureState(const ViewerController& viewer) {
  // The lists are shared, so copying a ViewerState copies a pointer, and sameRois() can stop early
  // when two states hold the same one.
  auto lists = std::make_shared<RoiStateLists>();
  lists->reserve(viewer.roiList().size());
  for (const RoiList& list : viewer.roiList()) {
    std::vector<RoiState>& out = lists->emplace_back();
    out.reserve(list.size());
    for (const RoiPtr& roi : list) {
      RoiState s;
      // The pointer is kept beside the values, so that restoreState() writes them back into the
      // same object and other holders of the ROI see them.
      s.roi = roi;
      if (roi) {
        s.rect = roi->rect();
        s.points.reserve(roi->points().size());
        for (const auto& p : roi->points()) s.points.emplace_back(p ? p->x() : 0.0f, p ? p->y() : 0.0f);
        s.name = roi->name();
        s.comments = roi->comments();
        s.mode = roi->mode();
        s.match = roi->matchQuality();
      }
      out.push_back(std::move(s));
    }
  }
  return {std::move(lists), viewer.selectedROIs()};
}

// Leaves the selection out, so selecting alone never counts as an edit. Order matters: the same
// ROIs in another order are a difference.
bool sameRois(const ViewerState& a, const ViewerState& b) {
  if (a.lists == b.lists) return true;
  const RoiStateLists& x = *a.lists;
  const RoiStateLists& y = *b.lists;
  if (x.size() != y.size()) return false;
  for (std::size_t k = 0; k < x.size(); ++k) {
    if (!std::equal(x[k].begin(), x[k].end(), y[k].begin(), y[k].end(), sameContent)) return false;
  }
  return true;
}

void restoreState(ViewerController& viewer, const ViewerState& state) {
  auto& lists = viewer.roiList();
  for (std::size_t k = 0; k < lists.size(); ++k) {
    lists[k].clear();
    // An image beyond the snapshot's lists ends up without ROIs.
    if (k >= state.lists->size()) continue;
    for (const RoiState& s : (*state.lists)[k]) {
      if (s.roi) {
        s.roi->setROIRect(s.rect);
        PointList points;
        points.reserve(s.points.size());
        // New points are made, so that later edits of the ROI cannot reach into the snapshot.
        for (auto [x, y] : s.points) points.push_back(std::make_shared<MyPoint>(x, y));
        s.roi->setPoints(std::move(points));
        s.roi->setName(s.name);
        s.roi->setComments(s.comments);
        s.roi->setROIMode(s.mode);
        s.roi->setMatchQuality(s.match);
      }
      lists[k].push_back(s.roi);
    }
  }
  viewer.deselectAll();
  for (const RoiPtr& roi : state.selection) viewer.selectROI(roi, false);
}

EditHistory::EditHistory(QObject* parent) : QObject(parent), stack_(new QUndoStack(this)) {
  stack_->setUndoLimit(kUndoLimit);
}

EditHistory::~EditHistory() = default;

void EditHistory::setViewer(ViewerPtr viewer) {
  viewer_ = std::move(viewer);
  // The steps hold ROIs and plane indices of the previous viewer and mean nothing for the new one.
  stack_->clear();
  modified_.clear();
  planesBefore_.clear();
  committed_ = viewer_ ? captureState(*viewer_) : ViewerState{};
  saved_ = committed_;
  emit changed();
}

void EditHistory::record(const QString& text) {
  if (!viewer_) return;
  ViewerState now = captureState(*viewer_);
  if (sameRois(now, committed_)) {
    // A new selection makes no step but is remembered, so that undoing the next edit brings it
    // back.
    committed_.selection = now.selection;
    return;
  }
  ViewerState before = std::move(committed_);
  committed_ = now;
  stack_->push(new Step(*this, text, std::move(before), std::move(now), {}));
  emit changed();
}

// Copies the planes in memory, or just the displayed one, before a command runs. A plane of 512 x
// 512 floats takes 1 MiB, so everyPlane can be costly.
void EditHistory::beginCommand(bool everyPlane) {
  planesBefore_.clear();
  if (!viewer_) return;
  const auto& images = viewer_->pixList();
  const int shown = viewer_->imageView().curImage();
  for (std::size_t k = 0; k < images.size(); ++k) {
    // A plane not in memory is read by no command (its readers bring it in first).
    if (!images[k] || !images[k]->hasPlane() || (!everyPlane && static_cast<int>(k) != shown)) continue;
    const std::size_t n =
        static_cast<std::size_t>(images[k]->pwidth()) * static_cast<std::size_t>(images[k]->pheight());
    planesBefore_.emplace_back(k, std::vector<float>(images[k]->fImage(), images[k]->fImage() + n));
  }
}

void EditHistory::endCommand(const QString& text) {
  if (!viewer_) return;
  std::vector<PlaneChange> planes;
  for (auto& [index, before] : planesBefore_) {
    const ImagePtr& image = index < viewer_->pixList().size() ? viewer_->pixList()[index] : nullptr;
    // A missing image gives 0, and a plane whose size has changed no longer matches its copy; both
    // are left out of the step.
    const std::size_t n =
        image ? static_cast<std::size_t>(image->pwidth()) * static_cast<std::size_t>(image->pheight()) : 0;
    // memcmp-like: a NaN left in place is no change.
    if (image && n == before.size() && !std::equal(before.begin(), before.end(), image->fImage(), [](float a, float b) {
          return a == b || (a != a && b != b);
        })) {
      planes.push_back(PlaneChange{index, std::move(before), std::vector<float>(image->fImage(), image->fImage() + n)});
    }
  }
  planesBefore_.clear();
  ViewerState now = captureState(*viewer_);
  if (planes.empty() && sameRois(now, committed_)) {
    committed_.selection = now.selection;
    return;
  }
  // Done here because the step's first redo() does nothing; from then on apply() keeps these lists
  // in line with undo and redo.
  for (const PlaneChange& plane : planes) modified_[plane.index].push_back(text);
  ViewerState before = std::move(committed_);
  committed_ = now;
  stack_->push(new Step(*this, text, std::move(before), std::move(now), std::move(planes)));
  emit changed();
}

void EditHistory::apply(const ViewerState& state, const std::vector<PlaneChange>& planes, bool forward,
                        const QString& text) {
  if (!viewer_) return;
  restoreState(*viewer_, state);
  // Makes the restored state the base of the next comparison, or record() would take the undo
  // itself for a new edit.
  committed_ = state;
  for (const PlaneChange& plane : planes) {
    if (plane.index >= viewer_->pixList().size() || !viewer_->pixList()[plane.index]) continue;
    SeriesImage& image = *viewer_->pixList()[plane.index];
    const std::vector<float>& values = forward ? plane.after : plane.before;
    if (static_cast<std::size_t>(image.pwidth()) * static_cast<std::size_t>(image.pheight()) != values.size()) continue;
    std::copy(values.begin(), values.end(), image.fImage());
    // The texts form a stack per plane: after "A" and "B", undo removes "B" and
    // planeModification() gives "A" again.
    auto& changes = modified_[plane.index];
    if (forward) {
      changes.push_back(text);
    } else if (!changes.empty()) {
      changes.pop_back();
    }
  }
  emit restored();
  emit changed();
}

void EditHistory::markSaved() {
  saved_ = viewer_ ? captureState(*viewer_) : ViewerState{};
  emit changed();
}

// Compares contents and not steps, so undoing back to the saved ROIs makes this false again.
// Changed planes do not count here.
bool EditHistory::roisUnsaved() const { return viewer_ && !sameRois(captureState(*viewer_), saved_); }

bool EditHistory::planeModified(std::size_t index) const {
  const auto it = modified_.find(index);
  // Undo can leave an empty list behind, so finding the index is not enough.
  return it != modified_.end() && !it->second.empty();
}

QString EditHistory::planeModification(std::size_t index) const {
  const auto it = modified_.find(index);
  return it == modified_.end() || it->second.empty() ? QString() : it->second.back();
}

}  // namespace vantrel
