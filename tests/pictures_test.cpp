#include "results/pictures.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QImageReader>
#include <QTemporaryDir>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "results/qt_messages.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

// Three time points of one slice (and one image elsewhere): a disc that brightens, on noise-free
// background, with a tumour oval and a muscle rectangle on each.
ViewerPtr discScene() {
  auto viewer = std::make_shared<ViewerController>();
  for (int k = 0; k < 4; ++k) {
    const double slice = k == 1 ? 8.0 : 4.0;
    auto image = testing::makeImage(64, 64, slice, [k](int j, int i) {
      const double d = std::hypot(j + 0.5 - 30.0, i + 0.5 - 34.0);
      const double uptake[] = {0.0, 0.0, 1.0, 0.8};
      // Repeatable texture from -30 to 30 instead of random values: at j = 1, i = 1 the remainder
      // is 20 % 11 = 9, giving (9 - 5) * 6 = 24 and a background value of 114.
      const double texture = ((j * 7 + i * 13) % 11 - 5) * 6.0;
      return static_cast<float>((d < 12.0 ? 220.0 + 400.0 * uptake[k] : 90.0) + texture);
    });
    image->info().acquisitionTime = 12.5 * k;
    viewer->addImage(image);
    auto tumour = testing::makeOval({30, 34, 20, 16});
    tumour->setName("tumour");
    auto muscle = testing::makeRectangle({46, 6, 12, 10});
    muscle->setName("muscle");
    viewer->roiList()[static_cast<std::size_t>(k)].push_back(tumour);
    viewer->roiList()[static_cast<std::size_t>(k)].push_back(muscle);
    if (k == 2) viewer->selectROI(tumour, true);
  }
  viewer->setDisplayedImage(2);
  return viewer;
}

int pixelsNear(const QImage& image, QColor colour, int tolerance = 40) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      n +=
          std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) + std::abs(c.blue() - colour.blue()) <
          tolerance;
    }
  return n;
}

class Pictures : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ensureGuiApplication()); }
};

TEST_F(Pictures, OverlayShowsTheDisplayedSliceWithEachRoiInItsColour) {
  auto viewer = discScene();
  const QImage overlay = renderOverlay(*viewer);
  ASSERT_FALSE(overlay.isNull());
  // Three tiles of the slice at 4 mm side by side, the image at 8 mm left out.
  EXPECT_GT(overlay.width(), 3 * 300);
  EXPECT_LT(overlay.width(), 4 * 300);
  EXPECT_GT(pixelsNear(overlay, QColor(255, 140, 26)), 50);  // first name's colour
  EXPECT_GT(pixelsNear(overlay, QColor(30, 160, 255)), 50);  // second name's colour
  if (const char* dir = std::getenv("VANTREL_PICTURES_DIR")) {
    EXPECT_TRUE(savePng(overlay, std::string(dir) + "/overlay.png").ok());
    EXPECT_TRUE(writeCurvesPng(*viewer, std::string(dir) + "/curves.png").ok());
  }
}

TEST_F(Pictures, CurvesPlotEachNameAndCopeWithoutValues) {
  auto viewer = discScene();
  const QImage curves = renderCurves(*viewer);
  ASSERT_FALSE(curves.isNull());
  EXPECT_EQ(curves.size(), QSize(1000, 620));
  EXPECT_GT(pixelsNear(curves, QColor(255, 140, 26), 20), 200);
  EXPECT_GT(pixelsNear(curves, QColor(30, 160, 255), 20), 200);

  // ROIs wholly outside, NaN images, images of one time: still a picture, no crash.
  auto odd = testing::makeViewer({0, 0}, 8, 8, [](int, int) { return std::nanf(""); });
  odd->roiList()[0].push_back(testing::makeRectangle({100, 100, 4, 4}));
  odd->roiList()[1].push_back(testing::makePencil({{1, 1}, {6, 1}, {3, 6}}));
  EXPECT_FALSE(renderCurves(*odd).isNull());
  EXPECT_FALSE(renderOverlay(*odd).isNull());
  // A viewer with no images gives a null picture, not a blank one.
  EXPECT_TRUE(renderOverlay(ViewerController{}).isNull());
}

TEST_F(Pictures, SavingWritesAPngInPlaceOrSaysWhyNot) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto viewer = discScene();
  const std::string path = dir.filePath("overlay.png").toStdString();
  EXPECT_TRUE(writeOverlayPng(*viewer, path).ok());
  QImageReader reader(QString::fromStdString(path));
  EXPECT_EQ(reader.format(), "png");
  EXPECT_FALSE(reader.read().isNull());
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"overlay.png"});  // no temporary left

  const std::string bad = dir.filePath("missing/curves.png").toStdString();
  auto written = writeCurvesPng(*viewer, bad);
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message.rfind(bad + ": cannot write", 0), 0u) << written.error().message;
  auto nothing = savePng(QImage(), path);
  ASSERT_FALSE(nothing.ok());
  EXPECT_EQ(nothing.error().message, path + ": nothing to draw (no image, or no way to render text)");
}

// The encoder's PNGs as libpng reads them: every pixel as drawn, for sizes around the
// bands of rows it deflates apart and contents that favour each row filter; other
// formats (alpha) go through Qt's writer alike.
TEST_F(Pictures, EncodedPngsReadBackToTheSamePixels) {
  std::mt19937 random(27);
  const QSize sizes[] = {{1, 1}, {3, 1}, {1, 200}, {64, 64}, {65, 128}, {130, 129}, {701, 257}};
  for (const QSize size : sizes) {
    for (int kind = 0; kind < 5; ++kind) {
      QImage image(size, QImage::Format_RGB32);
      for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) {
          const unsigned r = random();
          const QRgb colour = kind == 0   ? qRgb(r & 255, r >> 8 & 255, r >> 16 & 255)  // noise
                              : kind == 1 ? qRgb(24, 24, 28)                            // flat
                              : kind == 2 ? qRgb(x * 7 & 255, y * 3 & 255, (x + y) & 255)
                              : kind == 3 ? (r % 50 == 0 ? qRgb(255, 140, 26) : qRgb(0, 0, 0))  // sparse
                                          : qRgb((x * x + 3 * y * y) / 16 & 255, (x * y / 8 + r % 3) & 255,
                                                 (x * 5 + y * 9 + r % 2) & 255);  // smooth, with a little noise
          image.setPixel(x, y, colour);
        }
      image.setDotsPerMeterX(3780 + kind);
      image.setDotsPerMeterY(2835);
      std::string png;
      ASSERT_TRUE(encodePng(image, png).ok());
      QImage back;
      ASSERT_TRUE(back.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG"))
          << size.width() << "x" << size.height() << ", kind " << kind;
      EXPECT_EQ(back.convertToFormat(QImage::Format_RGB32), image)
          << size.width() << "x" << size.height() << ", kind " << kind;
      EXPECT_EQ(back.dotsPerMeterX(), 3780 + kind);
      std::string again;
      ASSERT_TRUE(encodePng(image, again).ok());
      EXPECT_EQ(again, png);
    }
  }
  QImage alpha(5, 4, QImage::Format_ARGB32);
  alpha.fill(qRgba(10, 200, 30, 77));
  std::string png;
  ASSERT_TRUE(encodePng(alpha, png).ok());
  QImage back;
  ASSERT_TRUE(back.loadFromData(reinterpret_cast<const uchar*>(png.data()), static_cast<int>(png.size()), "PNG"));
  EXPECT_EQ(back.convertToFormat(QImage::Format_ARGB32), alpha);
}

// Outside text of any length: a name is drawn as its first 40 characters and an ellipsis,
// never split inside a character, and Qt has nothing to say about it.
TEST_F(Pictures, LongNamesAreDrawnCutToTheirFirstCharacters) {
  const auto repeated = [](std::string_view s, int n) {
    std::string out;
    for (int k = 0; k < n; ++k) out += s;
    return out;
  };
  const auto named = [](const std::string& name) {
    auto viewer = discScene();
    for (auto& list : viewer->roiList()) list.front()->setName(name);  // the tumour
    return viewer;
  };
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string name, drawnAs;
  };
  const std::vector<Case> cases = {
      {std::string(5'000'000, 'N'), std::string(40, 'N') + ellipsis},
      {std::string(39, 'a') + "\xf0\x9f\x98\x80" + "bbb", std::string(39, 'a') + ellipsis},  // not half a pair
      {repeated("\xc3\xa9", 100), repeated("\xc3\xa9", 40) + ellipsis},
      {std::string(40, 'c'), std::string(40, 'c')},
  };
  const std::vector<std::string> heldBefore = heldQtMessages();
  (void)renderOverlay(*discScene());  // a process's first overlay differs slightly from later ones
  for (const Case& c : cases) {
    SCOPED_TRACE(c.drawnAs);
    const auto viewer = named(c.name), expected = named(c.drawnAs);
    EXPECT_TRUE(renderOverlay(*viewer) == renderOverlay(*expected));
    EXPECT_TRUE(renderCurves(*viewer) == renderCurves(*expected));
  }
  EXPECT_EQ(heldQtMessages(), heldBefore);
}

TEST_F(Pictures, QtsMessagesAreHeldOffStandardError) {
  holdQtMessages("vantrel");
  ::testing::internal::CaptureStderr();
  qWarning("QPainter::begin: a warning");
  qCritical("a critical message");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  const std::vector<std::string> held = heldQtMessages();
  ASSERT_GE(held.size(), 2u);
  EXPECT_EQ(held[held.size() - 2], "QPainter::begin: a warning");
  EXPECT_EQ(held.back(), "a critical message");
}

}  // namespace
}  // namespace vantrel
