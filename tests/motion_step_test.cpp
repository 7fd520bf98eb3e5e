/*
 * Tests how PropagationController carries a ROI through a series with motion correction switched
 * on. Each test puts a ROI on image 0 of a synthetic series, then either presses "forward" or
 * calls a single step directly, and checks the copies, the panel log or the alerts. The MotionStep
 * tests run twice, with the Sobel checkbox off and on; a separate test covers images of unequal
 * size.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/fixtures.h"

namespace vantrel {
namespace {

using testing::HeadlessOutlets;
using testing::makeImage;
using testing::makePencil;
using testing::makeRectangle;
using testing::Scene;

// Blocky texture, shifted by (sx, sy): pixel (x, y) shows the content at (x - sx, y - sy).
float texture(int x, int y) {
  // The shift by 2 gives each 4x4 block one value from 0 to 199. Negative coordinates get blocks
  // of their own, as -1 >> 2 is -1 and not 0. The unsigned products may wrap.
  const unsigned h = static_cast<unsigned>(x >> 2) * 73856093u ^ static_cast<unsigned>(y >> 2) * 19349663u;
  return static_cast<float>((h >> 7) % 200);
}

// With stepX 2, pixel 52 of image 1 shows what pixel 50 of image 0 shows, so the right offset from
// one image to the next is (2, 0).
ViewerPtr movingSeries(int count, int stepX, int stepY, int size = 128) {
  auto viewer = std::make_shared<ViewerController>();
  for (int k = 0; k < count; ++k) {
    viewer->addImage(makeImage(size, size, 3.0, [=](int x, int y) { return texture(x - k * stepX, y - k * stepY); }));
  }
  return viewer;
}

struct MotionStep : ::testing::TestWithParam<bool> {
  explicit MotionStep(ViewerPtr viewer = movingSeries(3, 2, 0)) : scene(std::move(viewer)), controller(scene.host) {
    outlets.connect(controller);
    outlets.useMotionCorrectionCheckBox.setState(kOnState);
    outlets.useSobelCheckBox.setState(GetParam() ? kOnState : kOffState);
  }
  void press(const char* id) {
    auto sender = testing::button(id);
    controller.propagateROIinSeries(sender.get());
  }
  // The controller is built from scene.host, so scene has to be declared, and thus constructed,
  // before it.
  Scene scene;
  PropagationController controller;
  HeadlessOutlets outlets;
};

TEST_P(MotionStep, CopiesFollowTheMotionAndAddUpAlongThePass) {
  std::vector<std::vector<float>> before;
  for (const auto& image : scene.viewer->pixList())
    before.emplace_back(image->fImage(), image->fImage() + image->pwidth() * image->pheight());
  auto prime = scene.add(0, makeRectangle({50, 50, 20, 20}), true);
  press("forward");

  const RoiPtr on1 = scene.rois(1).at(0);
  const RoiPtr on2 = scene.rois(2).at(0);
  // The second step starts from the first copy, so the offsets add up: 50, 52, 54.
  EXPECT_EQ(on1->rect(), (Rect2D{52, 50, 20, 20}));
  EXPECT_EQ(on2->rect(), (Rect2D{54, 50, 20, 20}));
  for (const auto& copy : {on1, on2}) {
    EXPECT_EQ(copy->mode(), 2);
    EXPECT_EQ(copy->comments(), "60.00 60.00");
    EXPECT_EQ(copy->name(), prime->name());
  }
  EXPECT_EQ(prime->rect(), (Rect2D{50, 50, 20, 20}));
  for (std::size_t k = 0; k < before.size(); ++k) {
    const auto& image = scene.viewer->pixList()[k];
    EXPECT_TRUE(std::equal(before[k].begin(), before[k].end(), image->fImage())) << "plane " << k << " was written";
  }
  EXPECT_TRUE(scene.alerts.alerts.empty());
}

TEST_P(MotionStep, LogsSevenLinesPerStep) {
  scene.add(0, makeRectangle({50.7, 50, 20, 20}), true);
  press("forward");
  const std::string log = outlets.panelText.string();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 14);
  // A step ends with a blank line; the 2 keeps both newlines, because MatchesRegex has to match
  // the whole string. The x of 50.7 is logged without its fraction.
  const std::string first = log.substr(0, log.find("\n\n") + 2);
  EXPECT_THAT(first, ::testing::MatchesRegex("ROI type: rectangle\n"
                                             "ROI info: x:50, y:50, size:20, size:20\n"
                                             "Pixel size of image: width:128, height:128\n"
                                             "threshold: [0-9]+\\.[0-9]{6}\n"
                                             "Correlation score is: [0-9]+/3600 = [01]\\.[0-9]{6}\n"
                                             "Corresponding offset vector: \\(2, 0\\)\n"
                                             "\n"));
}

TEST_P(MotionStep, PencilCopyMovesItsOwnPoints) {
  auto prime = scene.add(0, makePencil({{50, 50}, {70, 52}, {60, 70}}), true);
  press("forward");
  const RoiPtr on1 = scene.rois(1).at(0);
  ASSERT_EQ(on1->points().size(), 3u);
  // Each copy needs points of its own: if they were shared, moving the copy's point to 72 would
  // also move the prime's away from 70.
  EXPECT_EQ(on1->points()[1]->x(), 72.0f);
  EXPECT_EQ(prime->points()[1]->x(), 70.0f);
  EXPECT_EQ(scene.rois(2).at(0)->points()[1]->x(), 74.0f);
}

// A refused step returns the source ROI itself instead of a copy, yet still records its type in
// primeRoiType.
TEST_P(MotionStep, UnknownSourceTypeBringsOneAlertAndNothingElse) {
  auto odd = scene.add(0, testing::makeRoi(10, {50, 50, 20, 20}));
  EXPECT_EQ(controller.mcPropagateROInextImage(odd, 0, 1), odd);
  EXPECT_EQ(controller.primeRoiType, 10);
  EXPECT_EQ(scene.alerts.alerts.size(), 1u);
  EXPECT_EQ(outlets.panelText.string(), "");
  EXPECT_TRUE(scene.rois(1).empty());
}

TEST_P(MotionStep, RoisAtAndBeyondTheEdgesStayInsideThePlanes) {
  // Under AddressSanitizer any read outside a plane fails the test.
  const double size = 128;
  // {118, 118, 10, 10} ends exactly at 128, {123, 60, 10, 10} runs 5 past it, and 1e12 does not
  // fit a 32-bit int.
  const std::vector<Rect2D> rects = {
      {0, 0, 10, 10},    {118, 118, 10, 10},   {-5, -5, 10, 10},           {123, 60, 10, 10},
      {60, 123, 10, 10}, {-500, -500, 20, 20}, {1e6, 1e6, 5, 5},           {39, 40, 20, 20},
      {40, 39, 48, 49},  {0, 0, size, size},   {-1e12, -1e12, 3e12, 3e12}, {64, 64, -10, -10},
      {64, 64, 0, 0},
  };
  for (const auto& r : rects) {
    // Copies left from the previous rectangle would make the count on image 2 exceed 1.
    for (auto& list : scene.viewer->roiList()) list.clear();
    auto prime = scene.add(0, makeRectangle(r), true);
    press("forward");
    EXPECT_EQ(scene.rois(2).size(), 1u) << r.x << "," << r.y;
  }
  EXPECT_TRUE(scene.alerts.alerts.empty());
}

INSTANTIATE_TEST_SUITE_P(RawAndGradient, MotionStep, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Gradient" : "Raw"; });

TEST(MotionStepSizes, TargetOfAnotherSizeIsReadWithinItsOwnBounds) {
  auto viewer = std::make_shared<ViewerController>();
  viewer->addImage(makeImage(128, 128, 0, texture));
  viewer->addImage(makeImage(60, 40, 0, texture));
  viewer->addImage(makeImage(1, 1, 0, texture));
  Scene scene(viewer);
  PropagationController controller(scene.host);
  HeadlessOutlets outlets;
  outlets.connect(controller);
  outlets.useMotionCorrectionCheckBox.setState(kOnState);
  outlets.useSobelCheckBox.setState(kOnState);
  // The rectangle reaches to (80, 60), past the 60x40 image, and the target after that has a
  // single pixel.
  scene.add(0, makeRectangle({50, 30, 30, 30}), true);
  auto sender = testing::button("forward");
  controller.propagateROIinSeries(sender.get());
  EXPECT_EQ(scene.rois(1).size(), 1u);
  EXPECT_EQ(scene.rois(2).size(), 1u);
}

}  // namespace
}  // namespace vantrel
