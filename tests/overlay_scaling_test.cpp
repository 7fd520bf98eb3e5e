// Pictures of ROIs that used to take minutes: pencils that zig-zag over every row (Qt's
// antialiased rasterizer on thousands of crossing edges) and many named ROIs (a search of
// the names per ROI). Each test runs under a CTest time-out, so a return of the slow path
// fails it; the figures themselves come from bench/pictures_bench.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "results/pictures.h"
#include "results/roi_statistics.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

// `points` points jumping between the top and bottom rows of a width x height image.
RoiPtr zigZag(int points, int width, int height, std::mt19937& random) {
  std::uniform_real_distribution<float> x(-2.0f, static_cast<float>(width) + 2.0f);
  std::vector<Point2D> list;
  for (int k = 0; k < points; ++k) {
    // Some on pixel centres and edges, where the half-open rules decide.
    const double at = k % 7 == 0 ? std::floor(x(random)) + 0.5 : k % 5 == 0 ? std::floor(x(random)) : x(random);
    list.push_back({at, k % 2 ? height - 0.5 + (k % 3) : 0.5 - (k % 3)});
  }
  return testing::makePencil(list);
}

// The spans count a pixel by parity flips; the plain rule walks every edge per pixel.
TEST(PencilPixels, ZigZagsOverEveryRowMatchThePlainRule) {
  std::mt19937 random(23);
  for (int points : {3, 4, 50, 51, 400}) {
    for (int trial = 0; trial < 4; ++trial) {
      const RoiPtr roi = zigZag(points, 37, 29, random);
      std::vector<std::vector<bool>> mask(29, std::vector<bool>(37));
      for (const PixelSpan& s : roiPixelSpans(*roi, 37, 29)) {
        ASSERT_TRUE(s.row >= 0 && s.row < 29 && s.begin >= 0 && s.begin < s.end && s.end <= 37);
        for (int j = s.begin; j < s.end; ++j) {
          EXPECT_FALSE(mask[s.row][j]) << "pixel in two spans";
          mask[s.row][j] = true;
        }
      }
      int mismatches = 0;
      for (int i = 0; i < 29; ++i)
        for (int j = 0; j < 37; ++j) mismatches += mask[i][j] != roiContainsPixel(*roi, j, i);
      EXPECT_EQ(mismatches, 0) << points << " points, trial " << trial;
    }
  }
}

class OverlayScaling : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(preparePictures().ok()); }
};

// On a 64 x 64 image alone the tile is 320 px, 5 px per pixel, 62 px from the top, in a
// grid (the tile and a 6 px gap on each side) centred in the picture's width.
QColor tilePixel(const QImage& overlay, int j, int i) {
  const int left = (overlay.width() - (6 + 320 + 6)) / 2 + 6;
  return overlay.pixelColor(left + j * 5 + 2, 62 + i * 5 + 2);
}

TEST_F(OverlayScaling, ATangledPencilIsFilledByExactlyThePixelsItCounts) {
  auto viewer = testing::makeViewer({0}, 64, 64, [](int, int) { return 100.0f; });
  std::mt19937 random(5);
  const RoiPtr pencil = zigZag(10'000, 64, 64, random);
  viewer->roiList()[0].push_back(pencil);
  const QImage overlay = renderOverlay(*viewer);
  ASSERT_FALSE(overlay.isNull());
  int inside = 0, outside = 0;
  for (int i = 6; i < 64; ++i) {  // below the image's label
    for (int j = 0; j < 64; ++j) {
      const QColor c = tilePixel(overlay, j, i);
      if (roiContainsPixel(*pencil, j, i)) {
        EXPECT_GT(c.red() - c.blue(), 20) << j << ", " << i;
        ++inside;
      } else {
        EXPECT_LT(std::abs(c.red() - c.blue()), 3) << j << ", " << i;
        ++outside;
      }
    }
  }
  EXPECT_GT(inside, 100);
  EXPECT_GT(outside, 100);
  // Fewer points: outlined too, and drawn.
  viewer->roiList()[0] = {zigZag(1'000, 64, 64, random), zigZag(3'000, 64, 64, random)};
  EXPECT_FALSE(renderOverlay(*viewer).isNull());
}

TEST_F(OverlayScaling, AHundredThousandNamedRoisAreDrawnInTheirNamesColours) {
  auto viewer = testing::makeViewer(std::vector<double>(20, 0.0), 64, 64, [](int j, int i) { return float(j + i); });
  for (int k = 0; k < 100'000; ++k) {
    auto roi = testing::makeRectangle({1.0 + k % 50, 8.0 + k % 40, 6, 6});
    roi->setName("roi " + std::to_string(k));
    viewer->roiList()[static_cast<std::size_t>(k % 20)].push_back(roi);
  }
  const QImage overlay = renderOverlay(*viewer), curves = renderCurves(*viewer);
  ASSERT_FALSE(overlay.isNull());
  ASSERT_FALSE(curves.isNull());
  const auto count = [](const QImage& image, auto&& test) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) n += test(image.pixelColor(x, y));
    return n;
  };
  // The tiles are coloured by their outlines; the first name has the first colour on the curves.
  EXPECT_GT(count(overlay,
                  [](QColor c) {
                    return std::max({c.red(), c.green(), c.blue()}) - std::min({c.red(), c.green(), c.blue()}) > 60;
                  }),
            20 * 1000);
  EXPECT_GT(count(curves, [](QColor c) { return c == QColor(255, 140, 26); }), 20);
}

}  // namespace
}  // namespace vantrel
