#pragma once

// The built-in phantom: a small dynamic (DCE-like) series with known motion, made in code.

#include <cstdint>
#include <vector>

#include "host/geometry.h"
#include "host/roi.h"
#include "host/viewer_controller.h"

namespace vantrel {

/// What is known about one phantom image.
struct PhantomTruth {
  std::int32_t slice = 0;      // 0 for slice A, 1 for slice B, ...
  std::int32_t timePoint = 0;  // 0, 1, ...
  Point2D lesionCentre;        // in ROI coordinates (pixels) of this image
  double lesionRadius = 0;     // pixels
  std::int32_t shiftX = 0;     // integer shift of the whole content from time point 0
  std::int32_t shiftY = 0;
};

struct PhantomOptions {
  std::int32_t slices = 2;       // clamped to 1..8
  std::int32_t timePoints = 24;  // clamped to 1..1000
};

struct Phantom {
  /// Slices interleaved time point by time point: A0, B0, A1, B1, ...
  std::vector<ImagePtr> images;
  std::vector<PhantomTruth> truth;  // one per image
  std::int32_t slices = 0;
  std::int32_t timePoints = 0;
  /// An oval ROI's rect (centre x, centre y, width, height) around the lesion on image 0.
  Rect2D suggestedOval;
};

inline constexpr std::int32_t kPhantomSize = 256;
inline constexpr double kPhantomSpacing = 1.25;    // mm
inline constexpr double kPhantomTimeStep = 6.0;    // s between time points
inline constexpr double kPhantomSliceDelay = 0.5;  // s between slices of one time point

/// Builds the phantom: 256 x 256 integer-valued planes of textured tissue in an elliptic
/// body, a round lesion per slice that enhances up to time point 4 and then washes out,
/// and a breathing-like rigid motion of the whole content (up to +-6 px in y, +-2 px in
/// x, at most 3 px per time point). The same for every call and on every machine: only
/// integer hashing and exactly rounded arithmetic go into the pixels.
Phantom makePhantom(const PhantomOptions& options = {});

/// The integer shift of the content at a time point, relative to time point 0.
Point2D phantomShift(std::int32_t timePoint);

/// The suggested oval as a host ROI on image 0's geometry.
RoiPtr phantomSuggestedRoi(const Phantom& phantom);

}  // namespace vantrel
