/*
 * Keeps a viewer's images, ROI lists and selection, and the front-to-back order of the open
 * viewers. An image and its ROI list share an index, so addImage extends both vectors together and
 * roiDeleteAll empties the lists without removing them. In the registry the first element is the
 * front viewer.
 */
#include "host/viewer_controller.h"

#include <algorithm>

namespace vantrel {

ViewerController::ViewerController(std::vector<ImagePtr> images) {
  for (auto& image : images) addImage(std::move(image));
}

void ViewerController::addImage(ImagePtr image) {
  pixList_.push_back(std::move(image));
  roiList_.emplace_back();
}

void ViewerController::setDisplayedImage(std::int32_t index) {
  // curImage is 16-bit: images past 32767 cannot be displayed.
  const auto count = static_cast<std::int32_t>(std::min<std::size_t>(pixList_.size(), INT16_MAX + 1u));
  // clamp needs a low bound no greater than the high one, so an empty viewer is handled apart.
  // With 40000 images the count is 32768, and index 39999 becomes 32767.
  imageView_.setCurImage(static_cast<std::int16_t>(count == 0 ? 0 : std::clamp(index, 0, count - 1)));
}

bool ViewerController::isSelected(const RoiPtr& roi) const {
  return std::find(selection_.begin(), selection_.end(), roi) != selection_.end();
}

void ViewerController::selectROI(const RoiPtr& roi, bool deselectingOther) {
  // Comes before the null test, so selecting null with this flag just clears the selection.
  if (deselectingOther) selection_.clear();
  if (roi && !isSelected(roi)) selection_.push_back(roi);
}

void ViewerController::deselectROI(const RoiPtr& roi) { std::erase(selection_, roi); }

void ViewerController::needsDisplayUpdate() {
  ++displayUpdates_;
  if (displayHook_) displayHook_();
}

void ViewerController::roiDeleteAll() {
  for (auto& list : roiList_) list.clear();
  selection_.clear();
  needsDisplayUpdate();
}

ViewerPtr ViewerRegistry::frontMostDisplayed2DViewer() const { return viewers_.empty() ? nullptr : viewers_.front(); }

void ViewerRegistry::open(ViewerPtr viewer) {
  if (!viewer) return;
  // Removed first, so a viewer that is already open moves to the front instead of being listed
  // twice.
  std::erase(viewers_, viewer);
  viewers_.insert(viewers_.begin(), std::move(viewer));
}

void ViewerRegistry::bringToFront(const ViewerPtr& viewer) {
  auto it = std::find(viewers_.begin(), viewers_.end(), viewer);
  // Rotating keeps the order of the others: bringing C forward in A, B, C gives C, A, B.
  if (it != viewers_.end()) std::rotate(viewers_.begin(), it, it + 1);
}

void ViewerRegistry::close(const ViewerPtr& viewer) {
  auto it = std::find(viewers_.begin(), viewers_.end(), viewer);
  if (it == viewers_.end()) return;
  ViewerPtr keep = *it;  // alive for the observers
  viewers_.erase(it);
  // Posted after the removal, so a handler that asks for the front viewer no longer gets the
  // closed one.
  notifications_.postNotification(kCloseViewerNotification, keep.get());
}

}  // namespace vantrel
