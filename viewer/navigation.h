#pragma once

// A dynamic series as slice locations and time points: the images of one slice location
// are its time points, in list order, so that navigation can step through time at one
// location, or across locations at one time point.

#include <vector>

#include "host/viewer_controller.h"

namespace vantrel {

/// Where an image lies: slice and time count from 0 here; people read them from 1.
struct SeriesPosition {
  int slice = 0;
  int sliceCount = 0;
  int time = 0;
  int timeCount = 0;
};

class SliceTimeIndex {
 public:
  /// Slice locations in the order they first appear in the image list.
  explicit SliceTimeIndex(const ViewerController& viewer);

  int sliceCount() const { return static_cast<int>(slices_.size()); }
  int timeCount(int slice) const;
  /// The position of image `image`; all zero for an index outside the list or a
  /// missing image.
  SeriesPosition position(int image) const;
  /// The image at that slice and time, both clamped; -1 for a series without images.
  int image(int slice, int time) const;

 private:
  std::vector<std::vector<int>> slices_;
  std::vector<int> sliceOf_;
  std::vector<int> timeOf_;
};

}  // namespace vantrel
