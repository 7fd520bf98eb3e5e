/*
 * Turns an ROI into a closed polygon and recognises a rectangle in such a polygon, so that
 * rectangles survive a polygon-only format while ovals do not.
 */
#include "exchange/roi_outline.h"

#include <cmath>
#include <numbers>

namespace vantrel {

std::vector<Point2D> roiOutline(const DocumentRoi& roi) {
  std::vector<Point2D> points;
  const Rect2D& r = roi.rect;
  if (roi.type == kPencilRoi) {
    for (const auto& [x, y] : roi.points) points.push_back({x, y});
  } else if (roi.type == kOvalRoi) {
    for (int k = 0; k < kOvalPolygonSides; ++k) {
      const double t = 2 * std::numbers::pi * k / kOvalPolygonSides;
      points.push_back({r.x + r.width / 2 * std::cos(t), r.y + r.height / 2 * std::sin(t)});
    }
  } else {
    points = {{r.x, r.y}, {r.x + r.width, r.y}, {r.x + r.width, r.y + r.height}, {r.x, r.y + r.height}};
  }
  return points;
}

std::optional<Rect2D> rectangleOfOutline(const std::vector<Point2D>& p) {
  // Compared exactly, so coordinates must already be rounded. The negated comparisons refuse NaN
  // as well; a width or height of 0 passes.
  if (p.size() != 4 || p[0].y != p[1].y || p[1].x != p[2].x || p[2].y != p[3].y || p[3].x != p[0].x ||
      !(p[1].x >= p[0].x) || !(p[2].y >= p[1].y)) {
    return std::nullopt;
  }
  return Rect2D{p[0].x, p[0].y, p[1].x - p[0].x, p[2].y - p[1].y};
}

}  // namespace vantrel
