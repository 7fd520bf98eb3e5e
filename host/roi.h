#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/geometry.h"
#include "host/match_quality.h"

namespace vantrel {

/// The host's ROI type codes that the plug-in handles.
enum RoiType : std::int32_t {
  kRectangleRoi = 6,
  kOvalRoi = 9,
  kPencilRoi = 15,
};

/// A point of a pencil ROI; shared by reference like every host object.
class MyPoint {
 public:
  MyPoint(float x, float y) : x_(x), y_(y) {}
  /// A new, independent point (coordinates narrowed to float).
  static std::shared_ptr<MyPoint> point(double x, double y);

  float x() const { return x_; }
  float y() const { return y_; }
  void move(double dx, double dy);

 private:
  float x_;
  float y_;
};

using PointList = std::vector<std::shared_ptr<MyPoint>>;

/// A region of interest as the host keeps it.
///
/// Rectangle: rect = (left, top, width, height). Oval: rect = (centre x, centre y,
/// full width, full height). Pencil: a closed polygon of points. Pixel (j, i) covers
/// [j, j+1) x [i, i+1).
class ROI {
 public:
  ROI(std::int32_t type, float spacingX, float spacingY, Point2D imageOrigin);
  /// An empty ROI of that type for that image geometry.
  static std::shared_ptr<ROI> initWithType(std::int32_t type, float spacingX, float spacingY, Point2D imageOrigin);

  std::int32_t type() const { return type_; }
  Rect2D rect() const { return rect_; }
  void setROIRect(Rect2D rect) { rect_ = rect; }
  const PointList& points() const { return points_; }
  void setPoints(PointList points) { points_ = std::move(points); }

  /// Rectangle and oval: the rect's centre; pencil: the polygon's area centroid, or the
  /// mean of its points when the area is 0; (0, 0) without points.
  Point2D centroid() const;

  const std::string& name() const { return name_; }
  void setName(std::string name) { name_ = std::move(name); }
  const std::string& comments() const { return comments_; }
  void setComments(std::string comments) { comments_ = std::move(comments); }

  std::int32_t mode() const { return mode_; }
  void setROIMode(std::int32_t mode) { mode_ = mode; }

  /// The family: an ROI and the copies propagated from it share one (host/roi_family.h).
  /// 0 until a host gives it one; the plug-in's copies get theirs from the host.
  std::int32_t family() const { return family_; }
  void setFamily(std::int32_t family) { family_ = family; }

  /// How trustworthy the match behind this copy is; none for ROIs not made by a
  /// motion-corrected step that a host observed, and none once the copy is moved.
  const std::optional<MatchQuality>& matchQuality() const { return matchQuality_; }
  void setMatchQuality(std::optional<MatchQuality> quality) { matchQuality_ = std::move(quality); }

  /// Translates rect's origin, or every point, by the offset in pixels; a move drops the
  /// match quality.
  void roiMove(Point2D offset, bool flag);

  float pixelSpacingX() const { return spacingX_; }
  float pixelSpacingY() const { return spacingY_; }
  Point2D imageOrigin() const { return origin_; }

 private:
  std::int32_t type_;
  float spacingX_;
  float spacingY_;
  Point2D origin_;
  Rect2D rect_;
  PointList points_;
  std::string name_;
  std::string comments_;
  std::int32_t mode_ = 0;
  std::int32_t family_ = 0;
  std::optional<MatchQuality> matchQuality_;
};

using RoiPtr = std::shared_ptr<ROI>;
using RoiList = std::vector<RoiPtr>;

class SeriesImage;

/// An empty ROI of that type drawn on `image`: the image's pixel spacing (as the viewer
/// keeps it, in float) and origin, as every ROI made on an image takes them.
RoiPtr roiOnImage(std::int32_t type, const SeriesImage& image);

}  // namespace vantrel
