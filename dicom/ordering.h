#pragma once

// The order of a series' images: by time keys that every image has, then Instance
// Number, file name and frame; and where each image lies along the slice normal.

#include "dicom/header.h"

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
/// The clock of the series: the first of Trigger Time, acquisition and content moments
/// that every image has and that is not the same for all (the key that ordered them
/// after the Temporal Position Identifier); else the temporal position times Temporal
/// Resolution. Sets each frame's seconds from the first frame, in display order, and
/// returns which tag gave them ("" when the files say no time).
std::string acquisitionTimes(const std::vector<FrameMeta>& frames, const KeyUse& use, std::vector<double>& seconds);
/// Which tags gave the frames' pixel spacing ("" when none did).
std::string spacingTags(const std::vector<FrameMeta>& frames);

/// Image Position projected on the normal of Image Orientation, else Slice Location.
double sliceLocationOf(const FrameMeta& meta);

}  // namespace vantrel::dicom
