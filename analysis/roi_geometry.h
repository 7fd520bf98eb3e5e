#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "analysis/int_rect.h"
#include "host/alerts.h"
#include "host/log_sink.h"
#include "host/roi.h"

namespace vantrel {

/// The ROI's integer rectangle by the rule of `primeRoiType` (not the ROI's own type);
/// appends its "ROI type" line to `log`. For other type codes, and for a pencil without
/// points, it shows an alert and gives no rectangle. A null ROI reads as zeros.
/// Limits: coordinates saturate at the int32 range, and so do width and height.
std::optional<intRect> calculateROIrectFromROI(const ROI* roi, std::int32_t primeRoiType, LogSink& log,
                                               AlertPresenter& alerts);

/// Stores the ROI's type and centroid; true exactly for the types 6, 9 and 15.
bool updateReferencePointOfPrimeROI(const ROI* roi, std::int32_t& primeRoiType, Point2D& referencePoint);

/// The reference point as the prime ROI carries it: "%f %f".
std::string primeRoiText(Point2D referencePoint);
/// The reference point as every copy carries it: "%.2f %.2f".
std::string copyRoiText(Point2D referencePoint);

struct FloatPoint {
  float x = 0.0f;
  float y = 0.0f;
  friend bool operator==(const FloatPoint&, const FloatPoint&) = default;
};

/// Reads a reference-point comment: exactly two parts split at single spaces, each the
/// number at its start; anything else gives (0, 0).
FloatPoint readReferencePoint(const std::string& comments);

/// "offset: (dx, dy)": the ROI's centroid less the reference point in its comments.
std::string offsetText(const ROI& roi);

/// New points with the same coordinates, in the same order; shares no point.
PointList copyArrayOfMyPoints(const PointList& points);

}  // namespace vantrel
