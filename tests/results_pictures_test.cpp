// The overlay of long series, its window and key, and doubtful copies on it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "results/pictures.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

class OverlayPictures : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ensureGuiApplication()); }
  // Keeps the picture for a look when VANTREL_PICTURES_DIR names a folder.
  static void keep(const QImage& image, const char* name) {
    if (const char* dir = std::getenv("VANTREL_PICTURES_DIR")) {
      EXPECT_TRUE(savePng(image, std::string(dir) + "/" + name).ok());
    }
  }
};

MatchQuality doubtfulMatch() {
  MatchQuality q;
  q.score = 50;
  q.pixelCount = 100;
  q.scoreRatio = 0.5;
  q.doubtful = true;
  q.reason = "flat window";
  return q;
}

TEST_F(OverlayPictures, ALongSeriesShowsTheDisplayedImageTheDoubtfulOnesAndAnEvenSpread) {
  auto viewer = testing::makeViewer(std::vector<double>(500, 2.0), 16, 16);
  viewer->addImage(testing::makeImage(16, 16, 9.0));  // another slice location
  for (std::size_t k : {7u, 300u, 301u}) {
    auto copy = testing::makeRectangle({2, 2, 4, 4});
    copy->setMatchQuality(doubtfulMatch());
    viewer->roiList()[k].push_back(copy);
  }
  viewer->setDisplayedImage(250);
  const OverlayPlan plan = planOverlay(*viewer);
  EXPECT_EQ(plan.total, 500u);
  ASSERT_EQ(plan.images.size(), static_cast<std::size_t>(kMaxOverlayTiles));
  EXPECT_TRUE(std::is_sorted(plan.images.begin(), plan.images.end()));
  EXPECT_EQ(std::adjacent_find(plan.images.begin(), plan.images.end()), plan.images.end());
  for (std::size_t k : {0u, 7u, 250u, 300u, 301u, 499u})
    EXPECT_NE(std::find(plan.images.begin(), plan.images.end(), k), plan.images.end()) << k;
  // Evenly spread: no gap much wider than the series over the tiles.
  for (std::size_t t = 1; t < plan.images.size(); ++t) EXPECT_LE(plan.images[t] - plan.images[t - 1], 12u);
  EXPECT_EQ(plan.description(),
            "500 images, 48 shown: the displayed one, those with a doubtful copy (3) and the others evenly spaced");

  const QImage overlay = renderOverlay(*viewer);
  ASSERT_FALSE(overlay.isNull());
  EXPECT_LT(overlay.width() * overlay.height(), 2'000'000);  // a readable page, not 500 stamps
  keep(overlay, "long-series.png");

  // More doubtful images than tiles: the displayed one still shows, whatever its place.
  for (std::size_t k = 400; k < 460; ++k) {
    auto copy = testing::makeRectangle({2, 2, 4, 4});
    copy->setMatchQuality(doubtfulMatch());
    viewer->roiList()[k].push_back(copy);
  }
  viewer->setDisplayedImage(499);
  const OverlayPlan crowded = planOverlay(*viewer);
  EXPECT_EQ(crowded.images.size(), static_cast<std::size_t>(kMaxOverlayTiles));
  EXPECT_EQ(crowded.images.back(), 499u);
  EXPECT_EQ(crowded.doubtfulShown, static_cast<std::size_t>(kMaxOverlayTiles) - 1);
  EXPECT_EQ(crowded.description(),
            "500 images, 48 shown: the displayed one, the first 47 of the 63 with a doubtful copy and the others "
            "evenly spaced");

  auto few = testing::makeViewer(std::vector<double>(24, 2.0), 16, 16);
  EXPECT_EQ(planOverlay(*few).images.size(), 24u);
  EXPECT_EQ(planOverlay(*few).description(), "24 images");
}

// A hot spot outside the ROIs (3 % of the pixels, as fat or vessels can be) would take a
// percentile window over the whole images; the ROIs' own pixels set its top instead.
TEST_F(OverlayPictures, TheWindowKeepsTheEnhancementOfTheRoisVisible) {
  auto viewer = std::make_shared<ViewerController>();
  const double uptake[] = {0.0, 0.5, 1.0};
  for (int k = 0; k < 3; ++k) {
    viewer->addImage(testing::makeImage(64, 64, 1.0, [&, k](int j, int i) {
      if (i < 2) return 3000.0f;
      const bool disc = std::hypot(j + 0.5 - 30.0, i + 0.5 - 34.0) < 12.0;
      return static_cast<float>(disc ? 220.0 + 400.0 * uptake[k] : 90.0 + (j * 7 + i * 13) % 11);
    }));
    viewer->roiList()[static_cast<std::size_t>(k)].push_back(testing::makeRectangle({40, 50, 6, 6}));  // tissue
    viewer->roiList()[static_cast<std::size_t>(k)].push_back(testing::makeOval({30, 34, 30, 30}));     // the disc
  }
  const QImage overlay = renderOverlay(*viewer);
  ASSERT_FALSE(overlay.isNull());
  keep(overlay, "window.png");
  // The disc's centre on each tile (320 px tiles, 5 px a pixel), grey level without the ROI's tint.
  const int left = (overlay.width() - (6 + 3 * 326)) / 2;
  auto grey = [&](int tile) { return QColor(overlay.pixel(left + 6 + tile * 326 + 150, 62 + 172)).blue(); };
  EXPECT_LT(grey(0), 110);
  EXPECT_GT(grey(1), grey(0) + 50);
  EXPECT_GT(grey(2), 200);
}

TEST_F(OverlayPictures, DoubtfulCopiesAreRedAndOneTileKeepsItsTitleClear) {
  auto viewer =
      testing::makeViewer({1.0}, 40, 40, [](int j, int i) { return static_cast<float>((j * 3 + i * 5) % 17); });
  auto copy = testing::makeOval({20, 20, 16, 12});
  copy->setName("lesion");
  viewer->roiList()[0].push_back(copy);
  auto redPixels = [](const QImage& image) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        n += c.red() > 200 && c.green() < 90 && c.blue() < 90;
      }
    return n;
  };
  const QImage plain = renderOverlay(*viewer);
  copy->setMatchQuality(doubtfulMatch());
  const QImage marked = renderOverlay(*viewer);
  keep(marked, "one-tile.png");
  EXPECT_GT(redPixels(marked), redPixels(plain) + 300);
  // One 320 px tile, but the page is as wide as its title, window line and key.
  EXPECT_GT(marked.width(), 700);
}

}  // namespace
}  // namespace vantrel
