#pragma once

#include <cstddef>

#include "dicom/series.h"
#include "fuzz/fuzz_support.h"

namespace vantrel::fuzz {

/// What every load must give: an error and no images, or images and no error, each
/// image with a plane of its own size whose last pixel can be read.
inline void checkLoad(const SeriesLoadResult& result) {
  if (!result.status) {
    require(result.images.empty(), "images handed out with an error");
    return;
  }
  require(!result.images.empty(), "neither images nor an error");
  require(result.images.size() <= kMaxSeriesImages, "more images than a series may have");
  for (const ImagePtr& image : result.images) {
    require(image != nullptr, "an empty image slot");
    require(image->pwidth() > 0 && image->pheight() > 0, "an image without pixels");
    const std::size_t pixels = static_cast<std::size_t>(image->pwidth()) * static_cast<std::size_t>(image->pheight());
    volatile float last = image->fImage()[pixels - 1];
    (void)last;
  }
}

}  // namespace vantrel::fuzz
