#pragma once

namespace vantrel {

/// A point of two doubles, in pixels (the host's NSPoint).
struct Point2D {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const Point2D&, const Point2D&) = default;
};

/// A rectangle of four doubles: origin x, origin y, width, height (the host's NSRect).
struct Rect2D {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
  friend bool operator==(const Rect2D&, const Rect2D&) = default;
};

}  // namespace vantrel
