/*
 * Holds an image's pixels either in a vector of its own or in memory shared with a loader, and
 * checks sizes before use. When both could apply, fImage takes the shared plane. Copying an image
 * always yields an owned vector, so writing to a copy leaves the original alone; moving hands over
 * whichever plane there is.
 */
#include "host/series_image.h"

#include <algorithm>
#include <stdexcept>

namespace vantrel {

namespace {
// Checked before any allocation.
std::size_t planeSize(std::int32_t width, std::int32_t height) {
  // Widened to 64 bits before multiplying: 50000 x 50000 is 2,500,000,000, which would overflow
  // int32 and slip past the check.
  const std::int64_t pixels = static_cast<std::int64_t>(std::max(width, 0)) * std::max(height, 0);
  if (pixels > INT32_MAX) throw std::length_error("image of more than 2^31 pixels");
  return static_cast<std::size_t>(pixels);
}
}  // namespace

SeriesImage::SeriesImage(std::int32_t width, std::int32_t height)
    : SeriesImage(width, height, std::vector<float>(planeSize(width, height), 0.0f)) {}

SeriesImage::SeriesImage(std::int32_t width, std::int32_t height, std::vector<float> plane)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), plane_(std::move(plane)) {
  if (plane_.size() != planeSize(width_, height_)) {
    throw std::invalid_argument("pixel plane does not hold width x height values");
  }
}

SeriesImage::SeriesImage(std::int32_t width, std::int32_t height, std::shared_ptr<float> plane)
    : width_(std::max(width, 0)), height_(std::max(height, 0)), shared_(std::move(plane)) {
  // The length behind a bare pointer cannot be checked, so the caller must supply width x height
  // floats. Null is accepted only for an image without pixels.
  if (!shared_ && planeSize(width_, height_) != 0) throw std::invalid_argument("no pixel plane");
}

SeriesImage::SeriesImage(std::int32_t width, std::int32_t height, NoPlane)
    : width_(std::max(width, 0)), height_(std::max(height, 0)) {
  (void)planeSize(width_, height_);
}

void SeriesImage::adoptPlane(std::shared_ptr<float> plane) {
  // Checked before anything is released, so a refused plane leaves the image as it was.
  if (!plane && planeSize(width_, height_) != 0) throw std::invalid_argument("no pixel plane");
  plane_.clear();
  plane_.shrink_to_fit();
  shared_ = std::move(plane);
}

SeriesImage::SeriesImage(const SeriesImage& other)
    : width_(other.width_),
      height_(other.height_),
      plane_(other.hasPlane()
                 ? std::vector<float>(other.fImage(), other.fImage() + static_cast<std::size_t>(other.width_) *
                                                                           static_cast<std::size_t>(other.height_))
                 : std::vector<float>()),
      spacingX_(other.spacingX_),
      spacingY_(other.spacingY_),
      originX_(other.originX_),
      originY_(other.originY_),
      sliceLocation_(other.sliceLocation_),
      info_(other.info_) {}

SeriesImage& SeriesImage::operator=(const SeriesImage& other) {
  // The temporary is moved in, which selects the move assignment and so does not recurse. If
  // copying the pixels throws, this image is unchanged.
  if (this != &other) *this = SeriesImage(other);
  return *this;
}

}  // namespace vantrel
