#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

/// Where an image came from and when it was taken; read by the hosts, not the plug-in.
struct ImageInfo {
  std::string file;            // source file, empty for images made in memory
  std::int32_t frame = 0;      // frame within a multi-frame file
  double acquisitionTime = 0;  // seconds from the first image of the series
  std::int32_t instanceNumber = 0;
  // What objects referring to the image (RT Structure Sets) need; empty for images made
  // in memory. Pixel spacing is the image's own (pixelSpacingX/Y).
  std::string sopClassUid;
  std::string sopInstanceUid;
  std::string studyUid;
  std::string seriesUid;
  std::string frameOfReferenceUid;
  std::optional<std::array<double, 3>> position;     // Image Position (Patient), mm
  std::optional<std::array<double, 6>> orientation;  // Image Orientation (Patient): row, then column direction
  // The acquisition's own figures, which signal-to-concentration needs; none when the
  // header lacks them.
  std::optional<double> flipAngle;              // degrees
  std::optional<double> repetitionTime;         // ms, as the header gives it
  std::optional<double> magneticFieldStrength;  // T
};

/// One image of a viewer's image list: a plane of pwidth x pheight floats, row-major.
class SeriesImage {
 public:
  /// Limits: width and height are clamped to >= 0 and their product must fit in int32;
  /// callers (the loaders) refuse larger images before they get here.
  SeriesImage(std::int32_t width, std::int32_t height);
  SeriesImage(std::int32_t width, std::int32_t height, std::vector<float> plane);
  /// Adopts width x height floats that `plane` keeps alive (memory a loader filled for
  /// many images at once): neither zeroed nor copied. A copy of the image copies them.
  SeriesImage(std::int32_t width, std::int32_t height, std::shared_ptr<float> plane);
  /// An image whose plane is not kept (a command that never reads it): fImage() is null
  /// until a plane is adopted.
  struct NoPlane {};
  SeriesImage(std::int32_t width, std::int32_t height, NoPlane);
  SeriesImage(const SeriesImage& other);
  SeriesImage& operator=(const SeriesImage& other);
  SeriesImage(SeriesImage&&) noexcept = default;
  SeriesImage& operator=(SeriesImage&&) noexcept = default;
  ~SeriesImage() = default;

  float* fImage() { return shared_ ? shared_.get() : plane_.data(); }
  const float* fImage() const { return shared_ ? shared_.get() : plane_.data(); }
  bool hasPlane() const { return shared_ || !plane_.empty() || width_ == 0 || height_ == 0; }
  /// Adopts width x height floats that `plane` keeps alive, in place of the plane it had.
  void adoptPlane(std::shared_ptr<float> plane);
  /// Lets the plane go (an image its loader can decode again): fImage() is null until a
  /// plane is adopted.
  void releasePlane() {
    plane_ = {};
    shared_.reset();
  }
  std::int32_t pwidth() const { return width_; }
  std::int32_t pheight() const { return height_; }

  double pixelSpacingX() const { return spacingX_; }
  double pixelSpacingY() const { return spacingY_; }
  double originX() const { return originX_; }
  double originY() const { return originY_; }
  double sliceLocation() const { return sliceLocation_; }

  void setPixelSpacing(double x, double y) {
    spacingX_ = x;
    spacingY_ = y;
  }
  void setOrigin(double x, double y) {
    originX_ = x;
    originY_ = y;
  }
  void setSliceLocation(double location) { sliceLocation_ = location; }

  ImageInfo& info() { return info_; }
  const ImageInfo& info() const { return info_; }

 private:
  std::int32_t width_;
  std::int32_t height_;
  std::vector<float> plane_;
  std::shared_ptr<float> shared_;  // set: the plane is there, not in plane_
  double spacingX_ = 1.0;
  double spacingY_ = 1.0;
  double originX_ = 0.0;
  double originY_ = 0.0;
  double sliceLocation_ = 0.0;
  ImageInfo info_;
};

}  // namespace vantrel
