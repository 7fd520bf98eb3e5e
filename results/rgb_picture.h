#pragma once

// A QImage as the RgbPicture the Secondary Capture writer takes (Qt hosts only).

#include <QImage>
#include <cstring>
#include <string>

#include "dicom/secondary_capture.h"

namespace vantrel {

/// The image's pixels as tight RGB rows; no pixels for a null image.
inline RgbPicture rgbPictureOf(const QImage& image, std::string name, std::string description) {
  const QImage rgb = image.convertToFormat(QImage::Format_RGB888);
  RgbPicture picture{std::move(name), std::move(description), rgb.width(), rgb.height(), {}};
  const auto row = static_cast<std::size_t>(rgb.width()) * 3;
  picture.rgb.resize(row * static_cast<std::size_t>(rgb.height()));
  for (int y = 0; y < rgb.height(); ++y) {  // scan lines are padded to 4 bytes
    std::memcpy(picture.rgb.data() + row * static_cast<std::size_t>(y), rgb.constScanLine(y), row);
  }
  return picture;
}

/// What the two pictures of the results show.
inline constexpr const char* kOverlayDescription = "vantrel: images of one slice location with their ROIs";
inline constexpr const char* kCurvesDescription = "vantrel: mean and SD of each ROI over time";

}  // namespace vantrel
