/*
 * Creates ROIs and pencil points, finds an ROI's centre and translates it in pixels. What the rect
 * means depends on the type, so centroid and roiMove both branch on it. Points are held by shared
 * pointer and moved in place, so whoever else holds the same points sees them move.
 */
#include "host/roi.h"

#include <cmath>

#include "host/numbers.h"
#include "host/series_image.h"

namespace vantrel {

std::shared_ptr<MyPoint> MyPoint::point(double x, double y) {
  return std::make_shared<MyPoint>(narrowToFloat(x), narrowToFloat(y));
}

void MyPoint::move(double dx, double dy) {
  x_ = narrowToFloat(static_cast<double>(x_) + dx);
  y_ = narrowToFloat(static_cast<double>(y_) + dy);
}

ROI::ROI(std::int32_t type, float spacingX, float spacingY, Point2D imageOrigin)
    : type_(type), spacingX_(spacingX), spacingY_(spacingY), origin_(imageOrigin) {}

std::shared_ptr<ROI> ROI::initWithType(std::int32_t type, float spacingX, float spacingY, Point2D imageOrigin) {
  return std::make_shared<ROI>(type, spacingX, spacingY, imageOrigin);
}

RoiPtr roiOnImage(std::int32_t type, const SeriesImage& image) {
  return ROI::initWithType(type, narrowToFloat(image.pixelSpacingX()), narrowToFloat(image.pixelSpacingY()),
                           {image.originX(), image.originY()});
}

Point2D ROI::centroid() const {
  // An oval's rect origin is already its centre, so no half size is added.
  if (type_ == kOvalRoi) return {rect_.x, rect_.y};
  if (type_ != kPencilRoi) return {rect_.x + rect_.width / 2.0, rect_.y + rect_.height / 2.0};
  if (points_.empty()) return {};
  // Shoelace over the closed polygon, relative to the first point for accuracy.
  const double x0 = points_.front()->x();
  const double y0 = points_.front()->y();
  double area2 = 0.0, cx = 0.0, cy = 0.0, sumX = 0.0, sumY = 0.0;
  const std::size_t n = points_.size();
  for (std::size_t k = 0; k < n; ++k) {
    const double xa = points_[k]->x() - x0, ya = points_[k]->y() - y0;
    const double xb = points_[(k + 1) % n]->x() - x0, yb = points_[(k + 1) % n]->y() - y0;
    // The cross products add up to twice the signed area. For the square (0,0), (2,0), (2,2),
    // (0,2) they are 0, 4, 4, 0, so area2 is 8, cx is 24 and the centre's x is 24 / (3 * 8) = 1.
    // Either winding works, since the sign cancels in the division.
    const double cross = xa * yb - xb * ya;
    area2 += cross;
    cx += (xa + xb) * cross;
    cy += (ya + yb) * cross;
    sumX += points_[k]->x();
    sumY += points_[k]->y();
  }
  // One point, two points or points on a line enclose nothing, and dividing by area2 would fail.
  if (area2 == 0.0 || !std::isfinite(area2)) {
    return {sumX / static_cast<double>(n), sumY / static_cast<double>(n)};
  }
  return {x0 + cx / (3.0 * area2), y0 + cy / (3.0 * area2)};
}

void ROI::roiMove(Point2D offset, bool /*flag*/) {
  // A zero offset changes no position, so the quality stays.
  if (offset.x != 0.0 || offset.y != 0.0) matchQuality_.reset();  // it judged the place the copy leaves
  if (type_ == kPencilRoi) {
    for (auto& p : points_) p->move(offset.x, offset.y);
  } else {
    rect_.x += offset.x;
    rect_.y += offset.y;
  }
}

}  // namespace vantrel
