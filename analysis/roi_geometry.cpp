/*
 * Turns an ROI into a rectangle on the pixel grid and carries its reference point as text. The
 * text is two numbers with one space between them, written by primeRoiText or copyRoiText and read
 * back by readReferencePoint. offsetText relies on that form to tell how far an ROI's centroid
 * lies from the point in its comments.
 */
#include "analysis/roi_geometry.h"

#include <algorithm>
#include <limits>

#include "host/numbers.h"

namespace vantrel {

namespace {

// The subtraction is done in 64 bits because it can leave the int32 range: 0 less -2147483648 is
// 2147483648, which is clamped to 2147483647.
std::int32_t saturatingDifference(std::int32_t a, std::int32_t b) {
  const std::int64_t d = static_cast<std::int64_t>(a) - b;
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(d, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// Needs at least one point, and no null ones. Width and height are differences, not counts of
// pixels: points (2, 3) and (7, 9) give x 2, y 3, width 5, height 6. Points (-5, -3) and (-2, -1)
// give width 5 and height 3, since the maxima stay at 0.
std::optional<intRect> pencilRect(const PointList& points) {
  std::int32_t minX = truncToInt32(points.front()->x());
  std::int32_t minY = truncToInt32(points.front()->y());
  // The maxima start at 0, not at the first point: ROIs left of or above the image keep
  // a width reaching to column or row 0.
  std::int32_t maxX = 0;
  std::int32_t maxY = 0;
  for (const auto& p : points) {
    if (p->x() < static_cast<float>(minX)) minX = truncToInt32(p->x());
    if (p->y() < static_cast<float>(minY)) minY = truncToInt32(p->y());
    if (p->x() > static_cast<float>(maxX)) maxX = truncToInt32(p->x());
    if (p->y() > static_cast<float>(maxY)) maxY = truncToInt32(p->y());
  }
  return intRect{minX, minY, saturatingDifference(maxX, minX), saturatingDifference(maxY, minY)};
}

}  // namespace

std::optional<intRect> calculateROIrectFromROI(const ROI* roi, std::int32_t primeRoiType, LogSink& log,
                                               AlertPresenter& alerts) {
  const Rect2D none{};
  switch (primeRoiType) {
    case kRectangleRoi: {
      log.appendPanel("ROI type: rectangle\n");
      const Rect2D r = roi ? roi->rect() : none;
      return intRect{truncToInt32(r.x), truncToInt32(r.y), truncToInt32(r.width), truncToInt32(r.height)};
    }
    case kOvalRoi: {
      log.appendPanel("ROI type: oval\n");
      const Rect2D r = roi ? roi->rect() : none;
      // An oval's x and y are taken as its centre, so half the size comes off before truncation: x
      // = 10 with width 5 gives 7.5, hence column 7.
      return intRect{truncToInt32(r.x - r.width / 2.0), truncToInt32(r.y - r.height / 2.0), truncToInt32(r.width),
                     truncToInt32(r.height)};
    }
    case kPencilRoi: {
      log.appendPanel("ROI type: pencil\n");
      // pencilRect reads the first point unconditionally, so an empty list has to stop here.
      if (!roi || roi->points().empty()) {
        alerts.runAlert("Empty ROI", "The pencil ROI has no points.");
        return std::nullopt;
      }
      return pencilRect(roi->points());
    }
    default:
      alerts.runAlert("Unknown ROI type", "ROI type is not supported by this plugin");
      return std::nullopt;
  }
}

// Both outputs are overwritten even when the result is false; a null ROI stores type 0 and a
// default point.
bool updateReferencePointOfPrimeROI(const ROI* roi, std::int32_t& primeRoiType, Point2D& referencePoint) {
  primeRoiType = roi ? roi->type() : 0;
  const bool known = primeRoiType == kRectangleRoi || primeRoiType == kOvalRoi || primeRoiType == kPencilRoi;
  referencePoint = roi ? roi->centroid() : Point2D{};
  return known;
}

std::string primeRoiText(Point2D p) { return formatFixed(p.x, 6) + " " + formatFixed(p.y, 6); }

std::string copyRoiText(Point2D p) { return formatFixed(p.x, 2) + " " + formatFixed(p.y, 2); }

FloatPoint readReferencePoint(const std::string& comments) {
  // No comments give no parts; otherwise one part more than there are spaces.
  if (comments.empty()) return {};
  const auto space = comments.find(' ');
  // A second space anywhere after the first makes the text unreadable as a point, so "1 2 3" gives
  // (0, 0), as does "5" with no space.
  if (space == std::string::npos || comments.find(' ', space + 1) != std::string::npos) return {};
  const std::string_view text(comments);
  return {parseLeadingFloat(text.substr(0, space)), parseLeadingFloat(text.substr(space + 1))};
}

std::string offsetText(const ROI& roi) {
  const Point2D c = roi.centroid();
  const FloatPoint r = readReferencePoint(roi.comments());
  // The difference is truncated, not the two coordinates: 12.9 less 10.5 gives 2. Comments that
  // hold no readable point count as (0, 0), and the offset is then the centroid itself.
  const std::int32_t dx = truncToInt32(c.x - static_cast<double>(r.x));
  const std::int32_t dy = truncToInt32(c.y - static_cast<double>(r.y));
  return "offset: (" + std::to_string(dx) + ", " + std::to_string(dy) + ")";
}

PointList copyArrayOfMyPoints(const PointList& points) {
  PointList copy;
  copy.reserve(points.size());
  for (const auto& p : points) {
    // Null entries are dropped, so the copy can be shorter than the source and indexes need not
    // match.
    if (p) copy.push_back(MyPoint::point(static_cast<double>(p->x()), static_cast<double>(p->y())));
  }
  return copy;
}

}  // namespace vantrel
