// The overlay of long series, its window and key, and doubtful copies on it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "results/pictures.h"
#include "results/pk_results.h"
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

// The tiles are drawn on several threads, each taking the next tile as it is free: the
// montage must not depend on which thread drew which tile.
TEST_F(OverlayPictures, TheMontageIsTheSameHoweverItsTilesWereShared) {
  auto viewer = testing::makeViewer(std::vector<double>(48, 2.0), 48, 40,
                                    [](int j, int i) { return static_cast<float>((j * 7 + i * 3) % 29); });
  for (std::size_t k = 0; k < 48; ++k) {
    auto roi = testing::makeOval({20.0 + k % 5, 18, 14, 10});
    roi->setName(k % 3 == 0 ? "lesion" : k % 3 == 1 ? "muscle" : "");
    if (k % 7 == 3) roi->setMatchQuality(doubtfulMatch());
    viewer->roiList()[k].push_back(roi);
    viewer->roiList()[k].push_back(testing::makePencil({{2, 2}, {12, 3}, {6, 11}}));
  }
  viewer->setDisplayedImage(5);
  const QImage first = renderOverlay(*viewer);
  ASSERT_FALSE(first.isNull());
  for (int again = 0; again < 12; ++again) ASSERT_TRUE(renderOverlay(*viewer) == first) << again;
}

// Every legend line of the fits whole, however many curves: white below the last one.
TEST_F(OverlayPictures, TheFitsLegendKeepsItsLastLineWhole) {
  for (const std::size_t curves : {1u, 2u, 5u}) {
    std::vector<PkRow> rows(curves);
    for (std::size_t k = 0; k < curves; ++k) {
      rows[k].name = "Kesto_270103_1213";
      rows[k].label = k == 0 ? rows[k].name : rows[k].name + " (" + std::to_string(k + 1) + ")";
      rows[k].model = "tofts";
      rows[k].ktrans = 0.25, rows[k].ve = 0.3;
      rows[k].times = {0, 6, 12}, rows[k].concentration = {0, 0.2, 0.15}, rows[k].fitted = {0, 0.19, 0.16};
    }
    const QImage picture = renderPkCurves(rows, {});
    ASSERT_FALSE(picture.isNull());
    keep(picture, ("pk-legend-" + std::to_string(curves) + ".png").c_str());
    for (int y = picture.height() - 8; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x)
        ASSERT_EQ(picture.pixel(x, y), qRgb(255, 255, 255)) << curves << " curves, at (" << x << ", " << y << ")";
  }
}

}  // namespace
}  // namespace vantrel
