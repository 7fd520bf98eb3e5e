#pragma once

// The order of a series' images: by time keys that every image has, then Instance
// Number, file name and frame; and where each image lies along the slice normal.

#include "io/dicom/header.h"

namespace vantrel::dicom {

// Sort keys that every image of the series has; the others take no part.
struct KeyUse {
  bool temporalPosition = true;
  bool triggerTime = true;
  bool acquisition = true;
  bool content = true;
};

/// Sets which keys every frame has, and unwraps times of day that cross midnight.
void prepareTimes(std::vector<FrameMeta>& frames, KeyUse& use);
bool lessInSeries(const FrameMeta& a, const FrameMeta& b, const KeyUse& use, const std::vector<FileRecord>& files);
/// Image Position projected on the normal of Image Orientation, else Slice Location.
double sliceLocationOf(const FrameMeta& meta);

}  // namespace vantrel::dicom
