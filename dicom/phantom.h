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
  Point2D arteryCentre;  // in ROI coordinates of this image; radius kPhantomArteryRadius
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

// The acquisition and the contrast behind the signal: a spoiled gradient echo at 1.5 T
// (the figures the written files carry), gadoterate (r1 3.6 /mM/s in plasma at 1.5 T),
// a Parker population AIF whose bolus reaches the slice at its image kPhantomBolusImage.
inline constexpr double kPhantomFlipAngle = 12.0;      // degrees
inline constexpr double kPhantomRepetitionTime = 4.5;  // ms
inline constexpr double kPhantomFieldStrength = 1.5;   // T
inline constexpr double kPhantomRelaxivity = 3.6;      // per mM per s
inline constexpr double kPhantomLesionT10 = 1.0;       // s
inline constexpr double kPhantomBloodT10 = 1.44;       // s
inline constexpr double kPhantomHematocrit = 0.42;
inline constexpr int kPhantomBolusImage = 2;
/// The artery: a round vessel apart from the lesion, in ROI coordinates of image 0.
inline constexpr double kPhantomArteryX = 90.0, kPhantomArteryY = 150.0, kPhantomArteryRadius = 6.0;

/// The Tofts parameters of a slice's lesion. Its tissue concentration is the Tofts model
/// of the plasma AIF the artery shows at the slice's own acquisition times (read
/// linearly between them, as a fit reads it), Cp = Cb / (1 - kPhantomHematocrit).
struct PhantomKinetics {
  double ktransPerMin = 0.0;
  double ve = 0.0;
};
PhantomKinetics phantomKinetics(std::int32_t slice);

/// Builds the phantom: 256 x 256 integer-valued planes of textured tissue in an elliptic
/// body, a round lesion per slice whose signal follows its Tofts model (phantomKinetics)
/// through the spoiled gradient echo signal equation, an artery whose blood follows the
/// Parker AIF, and a breathing-like rigid motion of the whole content (up to +-6 px in y,
/// +-2 px in x, at most 3 px per time point). The same for every call: integer hashing,
/// and the standard library's exp, sin and cos rounded to whole pixel values.
Phantom makePhantom(const PhantomOptions& options = {});

/// The integer shift of the content at a time point, relative to time point 0.
Point2D phantomShift(std::int32_t timePoint);

/// The suggested oval as a host ROI on image 0's geometry.
RoiPtr phantomSuggestedRoi(const Phantom& phantom);

}  // namespace vantrel
