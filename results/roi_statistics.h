#pragma once

// Per-image ROI statistics, their CSV table and the time-intensity curves drawn from them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/viewer_controller.h"

namespace vantrel {

/// Pixels [begin, end) of one row that lie inside an ROI.
struct PixelSpan {
  std::int32_t row = 0;
  std::int32_t begin = 0;
  std::int32_t end = 0;
  friend bool operator==(const PixelSpan&, const PixelSpan&) = default;
};

/// Whether pixel (column j, row i) belongs to the ROI: its centre (j + 0.5, i + 0.5)
/// lies inside the shape. Rectangle: x <= cx < x + width, y <= cy < y + height. Oval:
/// ((cx - x) / (w / 2))^2 + ((cy - y) / (h / 2))^2 <= 1, none when w or h is 0. Pencil:
/// the even-odd rule over the closed polygon. Other types: no pixel.
/// The plain rule, kept as the reference for roiPixelSpans.
bool roiContainsPixel(const ROI& roi, std::int32_t j, std::int32_t i);

/// The ROI's pixels within a width x height image, row by row, left to right; visits only
/// the ROI's bounding box clipped to the image.
/// Limits: a pencil costs its edge count times the rows it spans inside the image.
std::vector<PixelSpan> roiPixelSpans(const ROI& roi, std::int32_t width, std::int32_t height);

/// The statistics of one ROI on one image.
struct RoiStatisticsRow {
  std::int32_t imageIndex = 0;
  double sliceLocation = 0.0;
  double acquisitionTime = 0.0;
  std::string name;
  /// The ROI's family as documents number it (host/roi_family.h); 0: none, the row then
  /// goes with the rows of its name.
  std::int32_t family = 0;
  std::int32_t type = 0;
  std::int64_t pixelCount = 0;  // pixels of the ROI inside the image, NaN ones included
  double areaMm2 = 0.0;         // pixelCount x spacing x x spacing y
  std::int64_t valueCount = 0;  // the pixels with a finite value, which the figures use
  std::optional<double> mean;   // none when no pixel has a finite value
  std::optional<double> sd;     // population standard deviation
  std::optional<double> min;
  std::optional<double> max;
  Point2D centroid;                   // the ROI's own centroid, in pixels
  std::optional<MatchQuality> match;  // the match behind a motion-corrected copy
};

/// The statistics of `roi` on `image` (the image at `imageIndex`). Non-finite pixel
/// values (NaN, and infinities) take no part in mean, SD, min and max, but count as
/// pixels of the ROI.
RoiStatisticsRow roiStatistics(const ROI& roi, const SeriesImage& image, std::int32_t imageIndex);

/// A row per ROI of every image, in image order and then list order; families numbered
/// as the viewer's ROI document numbers them.
std::vector<RoiStatisticsRow> computeRoiStatistics(const ViewerController& viewer);

/// The table as CSV: a header line, then one line per row; CRLF line ends, numbers with a
/// full stop, empty fields for missing figures. Text cells (name, type) are quoted by RFC
/// 4180 and made safe for spreadsheets: a leading = + - @ tab or CR gets an apostrophe
/// before it, and control characters become escapes (\n, \r, \t, \xHH, \u00HH).
/// The last eleven columns hold a motion-corrected copy's step offset, score ratio, the
/// copy's confidence, doubtful flag (1 or 0) and reason, its step's own confidence, flag and
/// reason, the steps from the prime ROI, and the image where its chain's doubt began; they
/// are empty for other ROIs.
std::string formatStatisticsCsv(const std::vector<RoiStatisticsRow>& rows);

/// One image's point of a time-intensity curve.
struct CurvePoint {
  std::int32_t imageIndex = 0;
  double acquisitionTime = 0.0;
  std::int64_t valueCount = 0;
  std::optional<double> mean;
  std::optional<double> sd;
  bool doubtful = false;  // a copy pooled into it is doubtful
};

/// Mean and SD of one ROI family over the images of a slice location, in image order.
struct TimeIntensityCurve {
  std::string name;
  std::vector<CurvePoint> points;
  std::int32_t family = 0;  // the rows' family (0: rows of this name without one)
  std::string label;        // the name, with " (2)", " (3)", ... when curves share it
};

/// The curves of the rows at exactly `sliceLocation`, one per ROI family (rows without a
/// family: one per name), in the order they first appear: the one grouping of ROIs into
/// curves that every output uses. ROIs of one family on one image are pooled into one
/// point.
/// Limits: pooled ROIs that overlap count their shared pixels twice.
std::vector<TimeIntensityCurve> timeIntensityCurves(const std::vector<RoiStatisticsRow>& rows, double sliceLocation);

}  // namespace vantrel
