#include "analysis/gradient.h"

#include <cmath>
#include <cstddef>

namespace vantrel {

float sobelOperator(const float* e) {
  // Left to right, one rounding per operation: the last bit of the result depends on it.
  const float two = 2.0f;
  float gx = e[0] - e[2];
  gx = gx + two * e[3];
  gx = gx - two * e[5];
  gx = gx + e[6];
  gx = gx - e[8];
  float gy = e[0] + two * e[1];
  gy = gy + e[2];
  gy = gy - e[6];
  gy = gy - two * e[7];
  gy = gy - e[8];
  const float gx2 = gx * gx;
  const float gy2 = gy * gy;
  return std::sqrt(gx2 + gy2);
}

void applySobelOperatorOn(const float* source, float* destination, std::int32_t rows, std::int32_t columns) {
  if (rows < 3 || columns < 3) return;
  // Indexes in ptrdiff_t: the same values as int32 wherever the plane fits, and no overflow.
  const std::ptrdiff_t w = columns;
  float block[9];
  for (std::ptrdiff_t i = 1; i < rows - 1; ++i) {
    for (std::ptrdiff_t j = 1; j < w - 1; ++j) {
      for (std::ptrdiff_t k = -1; k <= 1; ++k) {
        const float* row = source + (i + k) * w + j;
        for (std::ptrdiff_t l = -1; l <= 1; ++l) block[(k + 1) * 3 + (l + 1)] = row[l];
      }
      destination[i * w + j] = sobelOperator(block);
    }
  }
}

}  // namespace vantrel
