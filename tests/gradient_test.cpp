/*
 * Checks the Sobel filter at three levels: one neighbourhood of nine pixels, whole planes whose
 * gradients can be worked out by hand, and random planes on which the vector code must match a
 * plain reference bit for bit. Plane builds the input row by row and runs the filter into an
 * output filled beforehand with a marker value. Any pixel the filter does not write therefore
 * stays visible, which is how the border and planes that are too small are checked. The last test
 * switches the kernel path, a setting the filter reads for itself.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <vector>

#include "analysis/gradient.h"
#include "analysis/gradient_kernels.h"
#include "analysis/template_matching_kernels.h"
#include "host/numbers.h"

namespace vantrel {
namespace {

constexpr float kUntouched = -7.0f;  // a value the filter never writes

struct Plane {
  std::int32_t rows, columns;
  std::vector<float> pixels;
  // The function is called in row order, one pixel at a time, so a random source gives the same
  // plane for the same seed. A size of 0 leaves the plane empty.
  Plane(std::int32_t h, std::int32_t w, const std::function<float(int, int)>& value) : rows(h), columns(w) {
    for (int i = 0; i < h; ++i)
      for (int j = 0; j < w; ++j) pixels.push_back(value(i, j));
  }
  std::vector<float> filtered() const {
    std::vector<float> out(pixels.size(), kUntouched);
    applySobelOperatorOn(pixels.data(), out.data(), rows, columns);
    return out;
  }
};

TEST(SobelOperator, SelfTestNeighbourhoodGivesRootOf640) {
  // The outer columns differ by (3 + 12 + 9) - (1 + 8 + 7) = 8 and the outer rows by (7 + 16 + 9)
  // - (1 + 4 + 3) = 24, and 64 + 576 = 640.
  const float n[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
  const float v = sobelOperator(n);
  EXPECT_EQ(v, std::sqrt(640.0f));
  EXPECT_EQ(formatFixed(static_cast<double>(v), 6), "25.298222");
}

TEST(SobelOperator, AddsInTheWrittenOrder) {
  // gx: (2^24 + 2*0.5) rounds back to 2^24 before + 1 does too; summed in another order it
  // would reach 2^24 + 2. gy = -1 vanishes next to gx^2.
  const float n[9] = {16777216.0f, 0, 0, 0.5f, 0, 0, 1.0f, 8388608.0f, 0};
  EXPECT_EQ(sobelOperator(n), 16777216.0f);
}

struct InteriorCase {
  const char* what;
  std::function<float(int, int)> pixel;  // (row, column)
  std::function<float(int, int)> expected;
};

TEST(ApplySobelOperatorOn, GivesTheKnownInteriorAndLeavesTheBorder) {
  // On a ramp the pixels on either side of the centre differ by 2, and the weights 1, 2, 1 add up
  // to 4, giving 8. The step of 20 gives 80, but only in columns 4 and 5, whose windows reach
  // across it.
  const InteriorCase cases[] = {
      {"constant", [](int, int) { return 100.0f; }, [](int, int) { return 0.0f; }},
      {"horizontal ramp", [](int, int j) { return float(j); }, [](int, int) { return 8.0f; }},
      {"vertical ramp", [](int i, int) { return float(i); }, [](int, int) { return 8.0f; }},
      {"step edge at column 5", [](int, int j) { return j < 5 ? 10.0f : 30.0f; },
       [](int, int j) { return j == 4 || j == 5 ? 80.0f : 0.0f; }},
  };
  for (const auto& c : cases) {
    const Plane plane(9, 11, c.pixel);
    const std::vector<float> out = plane.filtered();
    for (int i = 0; i < plane.rows; ++i)
      for (int j = 0; j < plane.columns; ++j) {
        const bool border = i == 0 || j == 0 || i == plane.rows - 1 || j == plane.columns - 1;
        EXPECT_EQ(out[i * plane.columns + j], border ? kUntouched : c.expected(i, j))
            << c.what << " at row " << i << ", column " << j;
      }
  }
}

TEST(ApplySobelOperatorOn, WritesOnlyTheCentreOfA3x3Plane) {
  const Plane plane(3, 3, [](int i, int j) { return float(i * 3 + j + 1); });
  const std::vector<float> out = plane.filtered();
  // Only index 4 has all eight neighbours, and its window holds 1 to 9 as in the first test.
  for (int k = 0; k < 9; ++k) EXPECT_EQ(out[k], k == 4 ? std::sqrt(640.0f) : kUntouched) << k;
}

TEST(ApplySobelOperatorOn, WritesNothingUnderThreeRowsOrColumns) {
  const std::int32_t shapes[][2] = {{2, 5}, {5, 2}, {1, 1}, {0, 4}, {4, 0}, {-3, 5}, {5, -3}};
  for (const auto& s : shapes) {
    // The plane is built with negative sizes raised to 0, while the filter below gets them as they
    // are.
    const Plane plane(std::max(s[0], 0), std::max(s[1], 0), [](int i, int j) { return float(i * j); });
    std::vector<float> out(plane.pixels.size() + 1, kUntouched);  // never empty
    applySobelOperatorOn(plane.pixels.data(), out.data(), s[0], s[1]);
    for (float v : out) EXPECT_EQ(v, kUntouched) << s[0] << " x " << s[1];
  }
}

TEST(ApplySobelOperatorOn, TakesTheRowCountFirst) {
  // 4 rows of 6: a quadratic in the column, so each interior column has its own gradient.
  const Plane plane(4, 6, [](int, int j) { return float(j * j); });
  // The expected 16j comes from (j+1)^2 - (j-1)^2 = 4j, times the weights' sum of 4.
  const std::vector<float> right = plane.filtered();
  for (int i = 1; i < 3; ++i)
    for (int j = 1; j < 5; ++j) EXPECT_EQ(right[i * 6 + j], 16.0f * float(j)) << i << ", " << j;

  std::vector<float> swapped(plane.pixels.size(), kUntouched);
  applySobelOperatorOn(plane.pixels.data(), swapped.data(), 6, 4);
  EXPECT_NE(swapped, right);
}

// Same bits, except that any NaN equals any NaN: which NaN an operation on two of them
// returns may follow the compiler's operand order, and nothing downstream tells them apart.
bool sameBits(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

TEST(ApplySobelOperatorOn, VectorRowsGiveThePlainFiltersBitsOnEveryPath) {
  // Widths around the vector lengths, values whose sums round, overflow or vanish.
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min(),
                            -0.0f,
                            16777216.0f};
  std::mt19937 random(11);
  for (KernelPath path : {KernelPath::portable, KernelPath::avx2}) {
    if (!kernelPathAvailable(path)) continue;
    // The path outlives this loop, so the one in force is kept here and put back once the cases
    // have passed.
    const KernelPath saved = kernelPath();
    ASSERT_TRUE(setKernelPath(path));
    for (int k = 0; k < 300; ++k) {
      const int rows = std::uniform_int_distribution<int>(3, 12)(random);
      // Widths of 3 to 42 leave 1 to 40 interior pixels, which covers rows shorter than one AVX2
      // vector of 8 floats and each possible remainder after whole vectors.
      const int columns = std::uniform_int_distribution<int>(3, 42)(random);
      const int style = k % 3;
      const Plane plane(rows, columns, [&](int, int) {
        if (style == 0) return float(std::uniform_int_distribution<int>(0, 3)(random));  // exact sums
        if (style == 1 && random() % 8 == 0) return specials[random() % std::size(specials)];
        return std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(random);
      });
      // The reference output starts from the same marker, so the comparison covers the untouched
      // border too.
      std::vector<float> plain(plane.pixels.size(), kUntouched);
      applySobelOperatorOnReference(plane.pixels.data(), plain.data(), rows, columns);
      const std::vector<float> fast = plane.filtered();
      for (std::size_t p = 0; p < fast.size(); ++p)
        ASSERT_TRUE(sameBits(fast[p], plain[p])) << "case " << k << ", " << rows << " x " << columns << " at " << p
                                                 << ": " << fast[p] << " against " << plain[p];
    }
    setKernelPath(saved);
  }
}

}  // namespace
}  // namespace vantrel
