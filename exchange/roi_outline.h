#pragma once

// ROIs as outlines, for formats that only know polygons.

#include <optional>
#include <vector>

#include "exchange/roi_document.h"
#include "host/geometry.h"

namespace vantrel {

/// Sides of the polygon an oval is written as: its area is 0.04 % below the ellipse's.
inline constexpr int kOvalPolygonSides = 128;

/// Rectangle: its corners from (x, y) clockwise on screen; oval: kOvalPolygonSides
/// points on the ellipse from angle 0; pencil: its points.
std::vector<Point2D> roiOutline(const DocumentRoi& roi);

/// The rectangle whose corners roiOutline gives as `points`, or none.
std::optional<Rect2D> rectangleOfOutline(const std::vector<Point2D>& points);

}  // namespace vantrel
