#pragma once

#include <cstdint>

namespace vantrel {

/// An ROI's rectangle on the pixel grid: first column, first row, width, height.
struct intRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  friend bool operator==(const intRect&, const intRect&) = default;
};

}  // namespace vantrel
