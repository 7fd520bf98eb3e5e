#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "host/notification_center.h"
#include "host/roi.h"
#include "host/series_image.h"

namespace vantrel {

using ImagePtr = std::shared_ptr<SeriesImage>;

/// The viewer's image view: which image of the list is displayed.
class ImageView {
 public:
  std::int16_t curImage() const { return curImage_; }
  void setCurImage(std::int16_t index) { curImage_ = index; }

 private:
  std::int16_t curImage_ = 0;
};

/// A 2D viewer: an image list, one ROI list per image, a selection and a displayed image.
class ViewerController {
 public:
  ViewerController() = default;
  explicit ViewerController(std::vector<ImagePtr> images);

  /// Appends an image with an empty ROI list, keeping both lists the same length.
  void addImage(ImagePtr image);

  std::vector<ImagePtr>& pixList() { return pixList_; }
  const std::vector<ImagePtr>& pixList() const { return pixList_; }
  std::vector<RoiList>& roiList() { return roiList_; }
  const std::vector<RoiList>& roiList() const { return roiList_; }

  ImageView& imageView() { return imageView_; }
  const ImageView& imageView() const { return imageView_; }
  /// Shows image `index`; out-of-range indexes are clamped to the list.
  void setDisplayedImage(std::int32_t index);

  /// The selection as it stands now (a copy: later changes do not show in it).
  std::vector<RoiPtr> selectedROIs() const { return selection_; }
  bool isSelected(const RoiPtr& roi) const;
  /// Selects `roi`; with `deselectingOther` it becomes the only selected ROI.
  void selectROI(const RoiPtr& roi, bool deselectingOther);
  void deselectROI(const RoiPtr& roi);
  void deselectAll() { selection_.clear(); }

  /// Asks the viewer to redraw: counted, and passed to the display hook if any.
  void needsDisplayUpdate();
  std::uint64_t displayUpdateCount() const { return displayUpdates_; }
  void setDisplayHook(std::function<void()> hook) { displayHook_ = std::move(hook); }

  /// Removes every ROI of every image, and the selection with them.
  void roiDeleteAll();

 private:
  std::vector<ImagePtr> pixList_;
  std::vector<RoiList> roiList_;
  ImageView imageView_;
  std::vector<RoiPtr> selection_;
  std::uint64_t displayUpdates_ = 0;
  std::function<void()> displayHook_;
};

using ViewerPtr = std::shared_ptr<ViewerController>;

inline constexpr const char* kCloseViewerNotification = "CloseViewerNotification";

/// The host's displayed 2D viewers, front-most first.
class ViewerRegistry {
 public:
  explicit ViewerRegistry(NotificationCenter& notifications) : notifications_(notifications) {}

  /// The viewer every command acts on, or none.
  ViewerPtr frontMostDisplayed2DViewer() const;
  std::vector<ViewerPtr> getDisplayed2DViewers() const { return viewers_; }

  /// Opens a viewer in front of the others.
  void open(ViewerPtr viewer);
  void bringToFront(const ViewerPtr& viewer);
  /// Closes a viewer and posts "CloseViewerNotification" with it as sender.
  void close(const ViewerPtr& viewer);

 private:
  NotificationCenter& notifications_;
  std::vector<ViewerPtr> viewers_;
};

}  // namespace vantrel
