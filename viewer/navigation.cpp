/*
 * Groups a viewer's images by slice location once, in the constructor, then answers lookups both
 * ways between list index and slice and time. The tables are not updated afterwards, so a changed
 * image list needs a new index.
 */
#include "viewer/navigation.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace vantrel {

SliceTimeIndex::SliceTimeIndex(const ViewerController& viewer) {
  const auto& images = viewer.pixList();
  // At most 32768 images are indexed, so the highest index is 32767; position() gives zeros for
  // those beyond.
  const int n = static_cast<int>(std::min<std::size_t>(images.size(), INT16_MAX + 1u));
  sliceOf_.assign(static_cast<std::size_t>(n), -1);
  timeOf_.assign(static_cast<std::size_t>(n), 0);
  std::map<double, int> byLocation;
  int nanSlice = -1;  // NaN locations are one location; a map cannot order them
  for (int k = 0; k < n; ++k) {
    if (!images[static_cast<std::size_t>(k)]) continue;
    const double location = images[static_cast<std::size_t>(k)]->sliceLocation();
    int slice;
    if (std::isnan(location)) {
      if (nanSlice < 0) nanSlice = static_cast<int>(slices_.size()), slices_.emplace_back();
      slice = nanSlice;
    } else {
      // Locations match only when exactly equal. Images at 5, 0, 5, 0 give slice 0 = {0, 2} and
      // slice 1 = {1, 3}, so image 2 is slice 0, time 1.
      auto [it, inserted] = byLocation.try_emplace(location, static_cast<int>(slices_.size()));
      if (inserted) slices_.emplace_back();
      slice = it->second;
    }
    sliceOf_[static_cast<std::size_t>(k)] = slice;
    // The slice's size before the push is this image's time.
    timeOf_[static_cast<std::size_t>(k)] = static_cast<int>(slices_[static_cast<std::size_t>(slice)].size());
    slices_[static_cast<std::size_t>(slice)].push_back(k);
  }
}

int SliceTimeIndex::timeCount(int slice) const {
  return slice >= 0 && slice < sliceCount() ? static_cast<int>(slices_[static_cast<std::size_t>(slice)].size()) : 0;
}

SeriesPosition SliceTimeIndex::position(int image) const {
  if (image < 0 || static_cast<std::size_t>(image) >= sliceOf_.size() || sliceOf_[static_cast<std::size_t>(image)] < 0)
    return {};
  const int slice = sliceOf_[static_cast<std::size_t>(image)];
  return {slice, sliceCount(), timeOf_[static_cast<std::size_t>(image)], timeCount(slice)};
}

int SliceTimeIndex::image(int slice, int time) const {
  if (slices_.empty()) return -1;
  // A slice is created only when an image is about to join it, so times is never empty and the
  // clamp's upper bound is at least 0.
  const auto& times = slices_[static_cast<std::size_t>(std::clamp(slice, 0, sliceCount() - 1))];
  return times[static_cast<std::size_t>(std::clamp(time, 0, static_cast<int>(times.size()) - 1))];
}

}  // namespace vantrel
