#pragma once

// The series the ROI exchange fuzzer reads onto, and its seeds are written for.

#include <memory>
#include <string>
#include <vector>

#include "host/viewer_controller.h"

namespace vantrel::fuzz {

inline std::vector<ImagePtr> exchangeSeries() {
  std::vector<ImagePtr> images;
  for (int k = 0; k < 3; ++k) {
    auto image = std::make_shared<SeriesImage>(16, 12);
    image->setPixelSpacing(0.75, 1.5);
    ImageInfo& info = image->info();
    info.sopClassUid = "1.2.840.10008.5.1.4.1.1.4";
    info.sopInstanceUid = "1.2.3.4." + std::to_string(k + 1);
    info.studyUid = "1.2.3.1";
    info.seriesUid = "1.2.3.2";
    info.frameOfReferenceUid = "1.2.3.3";
    info.position = std::array<double, 3>{-10.0, 5.0, 2.0 * k};
    info.orientation = std::array<double, 6>{0.8, 0.6, 0, -0.6, 0.8, 0};
    images.push_back(image);
  }
  return images;
}

}  // namespace vantrel::fuzz
