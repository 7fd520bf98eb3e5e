/*
 * Checks which images receive a copy of the chosen ROI, and what happens to its name, comments,
 * points, log lines and alerts. The commands go straight to a PropagationController, without
 * filter or control window. The fixture ties a viewer, the controller and a set of headless
 * outlets together; press() then plays a button whose identifier picks the direction. From the
 * displayed image the command looks up the prime ROI, names it, records its centre and copies it
 * step by step to images at the same slice location. Results are read from the viewer's ROI lists,
 * the recorded alerts and the log outlet.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/fixtures.h"

namespace vantrel {
namespace {

using ::testing::ElementsAre;
using testing::HeadlessOutlets;
using testing::makeOval;
using testing::makePencil;
using testing::makeRectangle;
using testing::makeViewer;
using testing::Scene;

// The name a prime ROI gets when its own lacks the tag "Kesto". It is compared as exact text, so
// the scene must yield the same name on each run.
constexpr const char* kDateName = "Kesto_260305_1407";

// By default five images at one slice location, so each of them is a possible target; derived
// fixtures pass other locations. The outlets are connected in the constructor's body, when all
// members exist.
struct PropagationTest : ::testing::Test {
  explicit PropagationTest(std::vector<double> locations = {0, 0, 0, 0, 0})
      : scene(makeViewer(locations)), controller(scene.host) {
    outlets.connect(controller);
  }
  // A null identifier stands for a button that has none, which differs from an empty one; the test
  // guards against building a string from null.
  void press(const char* identifier) {
    auto sender = testing::button(identifier ? std::optional<std::string>(identifier) : std::nullopt);
    controller.propagateROIinSeries(sender.get());
  }
  // Which images hold a copy named `name`.
  std::vector<int> imagesWithCopies(const std::string& name, const RoiPtr& prime) {
    std::vector<int> indexes;
    for (int i = 0; i < static_cast<int>(scene.viewer->roiList().size()); ++i)
      for (const auto& roi : scene.rois(i))
        if (roi != prime && roi->name() == name) indexes.push_back(i);
    return indexes;
  }
  std::string log() const { return outlets.panelText.string(); }

  Scene scene;
  // Built from scene.host, so it has to be declared after scene.
  PropagationController controller;
  HeadlessOutlets outlets;
};

// Forward covers the images after the displayed one, backward those before it, and entireSeries
// both. At either end of the series a pass may have no image left. Identifiers match by exact
// case, so "Forward" and a missing identifier copy nothing, yet raise no alert.
TEST_F(PropagationTest, PassesChosenByIdentifier) {
  struct Case {
    const char* identifier;
    int displayed;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"forward", 2, {3, 4}},
      {"backward", 2, {0, 1}},
      {"entireSeries", 2, {0, 1, 3, 4}},
      {"forward", 4, {}},
      {"entireSeries", 4, {0, 1, 2, 3}},
      {"backward", 0, {}},
      {"Forward", 2, {}},
      {nullptr, 2, {}},
      {"entireSeries", 0, {1, 2, 3, 4}},
  };
  for (const auto& c : cases) {
    // The cases share one scene; copies left from the case before would be counted again.
    for (auto& list : scene.viewer->roiList()) list.clear();
    scene.viewer->setDisplayedImage(c.displayed);
    auto prime = scene.add(c.displayed, makeRectangle({10, 12, 8, 6}), true);
    press(c.identifier);
    EXPECT_EQ(imagesWithCopies(kDateName, prime), c.expected) << (c.identifier ? c.identifier : "(none)");
    // Steps 5 to 7 of the command take effect whatever the passes.
    EXPECT_EQ(prime->name(), kDateName);
    // Centre of the rectangle: 10 + 8/2 = 14 and 12 + 6/2 = 15.
    EXPECT_EQ(prime->comments(), "14.000000 15.000000");
    EXPECT_EQ(scene.rois(c.displayed).size(), 1u);
  }
  EXPECT_TRUE(scene.alerts.alerts.empty());
}

// Two slices interleaved: images 0, 2, 4 and 6 at 5.0, images 1, 3 and 5 at 7.5.
struct AlternatingSeries : PropagationTest {
  AlternatingSeries() : PropagationTest({5.0, 7.5, 5.0, 7.5, 5.0, 7.5, 5.0}) {}
};

TEST_F(AlternatingSeries, EntireSeriesCopiesChainAcrossTheOtherSlice) {
  scene.viewer->setDisplayedImage(2);
  auto prime = scene.add(2, makeRectangle({10.5, 20.25, 30, 40}), true);
  scene.viewer->pixList()[0]->setPixelSpacing(0.7, 0.8);  // another spacing on a target
  press("entireSeries");

  EXPECT_EQ(imagesWithCopies(kDateName, prime), (std::vector<int>{0, 4, 6}));
  for (int i : {1, 3, 5}) EXPECT_TRUE(scene.rois(i).empty());
  for (int i : {0, 4, 6}) {
    ASSERT_EQ(scene.rois(i).size(), 1u);
    const auto& copy = scene.rois(i)[0];
    EXPECT_EQ(copy->type(), kRectangleRoi);
    EXPECT_EQ(copy->rect(), prime->rect());
    // 10.5 + 30/2 = 25.5 and 20.25 + 40/2 = 40.25.
    EXPECT_EQ(copy->comments(), "25.50 40.25");
    EXPECT_EQ(copy->pixelSpacingX(), 1.0f);  // the source image's, not the target's
  }
  EXPECT_EQ(prime->comments(), "25.500000 40.250000");
  // The log drops the fractions: x 10.5 is written as 10 and y 20.25 as 20, while the ROI itself
  // keeps them.
  const std::string step =
      "ROI type: rectangle\n"
      "ROI info: x:10, y:20, size:30, size:40\n"
      "Pixel size of image: width:64, height:64\n";
  EXPECT_EQ(log(), step + step + step);
  // One display update for each of the three copies.
  EXPECT_EQ(scene.viewer->displayUpdateCount(), 3u);
  EXPECT_THAT(scene.viewer->selectedROIs(), ElementsAre(prime));
}

// Points are held by pointer, so a shallow copy would make an edit on one image move the outline
// on others. Each copy must have equal coordinates but point objects of its own.
TEST_F(AlternatingSeries, PencilCopiesShareNoPoint) {
  scene.viewer->setDisplayedImage(2);
  auto prime = scene.add(2, makePencil({{10, 10}, {20, 10}, {15, 18}}), true);
  press("entireSeries");
  // Forward: 4 from the prime ROI, 6 from 4; backward: 0 from the prime ROI.
  const auto& on4 = scene.rois(4).at(0);
  const auto& on6 = scene.rois(6).at(0);
  const auto& on0 = scene.rois(0).at(0);
  for (const auto& copy : {on4, on6, on0}) {
    ASSERT_EQ(copy->points().size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(copy->points()[k]->x(), prime->points()[k]->x());
      for (const auto& other : {prime, on4, on6, on0})
        if (other != copy) {
          EXPECT_NE(copy->points()[k], other->points()[k]);
        }
    }
  }
  on4->points()[0]->move(5, 5);
  EXPECT_EQ(prime->points()[0]->x(), 10.0f);
  EXPECT_EQ(on6->points()[0]->x(), 10.0f);
}

TEST_F(PropagationTest, SliceLocationsMustBeExactlyEqual) {
  // The smallest step above zero is already another slice, so image 1 is skipped: no tolerance is
  // applied.
  scene.viewer->pixList()[1]->setSliceLocation(std::nextafter(0.0, 1.0));
  scene.viewer->pixList()[3]->setSliceLocation(-0.0);  // equal to +0
  auto prime = scene.add(0, makeOval({20, 20, 6, 6}), true);
  press("forward");
  EXPECT_EQ(imagesWithCopies(kDateName, prime), (std::vector<int>{2, 3, 4}));

  // NaN is not equal even to itself, so no image matches the source and nothing is copied, though
  // the prime ROI is still named.
  for (auto& image : scene.viewer->pixList()) image->setSliceLocation(std::numeric_limits<double>::quiet_NaN());
  auto second = scene.add(0, makeOval({30, 30, 6, 6}), true);
  // The first oval is still selected and comes earlier in the list, so the lookup would take it
  // instead; this leaves the second as the only choice.
  scene.viewer->selectROI(second, true);
  const auto before = scene.rois(2).size();
  press("forward");
  EXPECT_EQ(scene.rois(2).size(), before);
  EXPECT_EQ(second->name(), kDateName);
}

// Uses a scene and controller of its own, since the fixture's series has five images. The centre
// is 1 + 3/2 = 2.5 and 2 + 4/2 = 4.
TEST_F(PropagationTest, SingleImageNamesAndCommentsButCopiesNothing) {
  Scene single(makeViewer({1.0}));
  PropagationController c(single.host);
  HeadlessOutlets o;
  o.connect(c);
  auto prime = single.add(0, makeRectangle({1, 2, 3, 4}), true);
  auto sender = testing::button("entireSeries");
  c.propagateROIinSeries(sender.get());
  EXPECT_EQ(single.rois(0).size(), 1u);
  EXPECT_EQ(prime->name(), kDateName);
  EXPECT_EQ(prime->comments(), "2.500000 4.000000");
  EXPECT_EQ(o.panelText.string(), "");
}

// Of the selected ROIs q and r, the earlier one in the image's list becomes the prime ROI and r
// loses its selection. The unselected p is passed over although it comes first.
TEST_F(PropagationTest, LookupChoosesTheSelectedRoiNearestTheStart) {
  auto p = scene.add(1, makeRectangle({1, 1, 2, 2}));
  auto q = scene.add(1, makeRectangle({5, 5, 2, 2}), true);
  auto r = scene.add(1, makeRectangle({9, 9, 2, 2}), true);
  scene.viewer->setDisplayedImage(1);
  press("forward");
  EXPECT_THAT(scene.viewer->selectedROIs(), ElementsAre(q));
  EXPECT_EQ(q->name(), kDateName);
  EXPECT_EQ(p->name(), "");
  EXPECT_EQ(r->name(), "");
  EXPECT_EQ(scene.rois(2).at(0)->rect(), q->rect());
}

// The first press only selects, so the user sees which ROI would be used; it neither names nor
// copies. The second press then does the work.
TEST_F(PropagationTest, NothingSelectedSelectsTheLastAndStops) {
  scene.add(0, makeRectangle({1, 1, 2, 2}));
  auto last = scene.add(0, makeRectangle({5, 5, 2, 2}));
  press("forward");
  EXPECT_THAT(scene.viewer->selectedROIs(), ElementsAre(last));
  EXPECT_TRUE(scene.rois(1).empty());
  EXPECT_EQ(last->name(), "");
  EXPECT_TRUE(scene.alerts.alerts.empty());
  press("forward");  // now it is selected
  EXPECT_EQ(scene.rois(1).size(), 1u);
}

// An image without ROIs and a host without a viewer end in the same alert.
TEST_F(PropagationTest, NoRoiOrNoViewerAlerts) {
  press("forward");
  scene.host.viewers().close(scene.viewer);
  press("forward");
  const RecordingAlerts::Alert alert{"No ROI detected", "There are no ROI detected. Analysis is aborted."};
  EXPECT_THAT(scene.alerts.alerts, ElementsAre(alert, alert));
}

// The tag may stand anywhere in the name, and such a name passes unchanged to the copies. The
// comparison respects case, so "kesto" is replaced.
TEST_F(PropagationTest, TaggedNameIsKeptAndOtherCaseIsNot) {
  auto tagged = scene.add(0, makeRectangle({1, 1, 2, 2}), true);
  tagged->setName("liver Kesto_old");
  press("forward");
  EXPECT_EQ(controller.nameOfROI, "liver Kesto_old");
  EXPECT_EQ(tagged->name(), "liver Kesto_old");
  EXPECT_EQ(scene.rois(1).at(0)->name(), "liver Kesto_old");

  auto lower = scene.add(0, makeRectangle({1, 1, 2, 2}));
  lower->setName("kesto");
  scene.viewer->selectROI(lower, true);
  press("forward");
  EXPECT_EQ(lower->name(), kDateName);
}

// The order of the steps shows here: name, type and centre (4 + 2/2 = 5) are recorded before the
// type is refused, whereas the comments would be written after it and so stay "keep".
TEST_F(PropagationTest, UnknownPrimeTypeIsNamedThenRefused) {
  auto odd = scene.add(0, testing::makeRoi(10, {4, 4, 2, 2}), true);
  odd->setComments("keep");
  press("entireSeries");
  EXPECT_EQ(odd->name(), kDateName);
  EXPECT_EQ(odd->comments(), "keep");
  EXPECT_EQ(controller.primeRoiType, 10);
  EXPECT_EQ(controller.referencePointOfPrimeROI, (Point2D{5, 5}));
  EXPECT_THAT(scene.alerts.alerts, ElementsAre(RecordingAlerts::Alert{"ROI type is not recognized",
                                                                      "Please use oval, rectangle or pencil ROIs"}));
  EXPECT_TRUE(scene.rois(1).empty());
}

TEST_F(PropagationTest, APencilWithoutPointsAlertsOnceAndStops) {
  // Every step of the chain would start from the same empty pencil and alert again.
  for (int motion : {kOffState, kOnState}) {
    for (auto& list : scene.viewer->roiList()) list.clear();
    scene.alerts.alerts.clear();
    // Log and alerts pile up over both rounds, so each round starts by emptying them.
    controller.clearLog(nullptr);
    outlets.useMotionCorrectionCheckBox.setState(motion);
    scene.viewer->setDisplayedImage(2);
    auto empty = scene.add(2, makePencil({}), true);
    press("entireSeries");
    EXPECT_THAT(scene.alerts.alerts, ElementsAre(RecordingAlerts::Alert{"Empty ROI", "The pencil ROI has no points."}))
        << motion;
    // The type is logged before the points are looked at, so this one line remains.
    EXPECT_EQ(log(), "ROI type: pencil\n") << motion;
    EXPECT_EQ(empty->name(), kDateName);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(scene.rois(i).size(), i == 2 ? 1u : 0u) << motion << " image " << i;
  }
}

// A step that cannot copy hands back its own source, null included, and raises an alert each time.
// The type stays 0 because the whole command sets it, not the single step.
TEST_F(PropagationTest, StraightStepGivenAnUnknownTypeReturnsItsSource) {
  auto odd = scene.add(0, testing::makeRoi(10, {4, 4, 2, 2}));
  EXPECT_EQ(controller.straightPropagateROInextImage(odd, 0, 1), odd);
  EXPECT_EQ(controller.straightPropagateROInextImage(nullptr, 0, 1), nullptr);
  EXPECT_EQ(controller.primeRoiType, 0);
  EXPECT_TRUE(scene.rois(1).empty());
  EXPECT_EQ(log(), "");
  EXPECT_EQ(scene.alerts.alerts.size(), 2u);
}

TEST_F(PropagationTest, LogPanelAppendsUnchangedAndScrolls) {
  controller.appendPanel("a");
  controller.appendPanel("b\n");
  controller.appendPanel("");
  EXPECT_EQ(log(), "ab\n");
  EXPECT_EQ(outlets.panelText.scrollCount(), 3);
  controller.clearLog(nullptr);
  controller.clearLog(nullptr);
  EXPECT_EQ(log(), "");
  EXPECT_EQ(outlets.panelText.scrollCount(), 5);
}

}  // namespace
}  // namespace vantrel
