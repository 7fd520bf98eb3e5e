/*
 * Exercises the host model that ROI work rests on: geometry and centroids, family names, image
 * planes, viewer selection, the viewer registry, notifications and headless controls. Each test
 * builds its own objects, so no state passes from one to the next. Where two objects might share
 * data, as images do with planes and snapshots with selections, a test changes one side and then
 * checks the other.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "host/roi_family.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

using ::testing::ElementsAre;

TEST(RoiModel, MoveTranslatesRectOrEveryPoint) {
  auto rect = testing::makeRectangle({1, 2, 3, 4});
  rect->roiMove({2, -1}, true);
  EXPECT_EQ(rect->rect(), (Rect2D{3, 1, 3, 4}));
  auto oval = testing::makeOval({10, 10, 4, 2});
  oval->roiMove({-0.5, 0.25}, true);
  EXPECT_EQ(oval->centroid(), (Point2D{9.5, 10.25}));
  auto pencil = testing::makePencil({{0, 0}, {4, 0}, {4, 2}});
  pencil->roiMove({1, 1}, true);
  EXPECT_EQ(pencil->points()[2]->x(), 5.0f);
  EXPECT_EQ(pencil->points()[2]->y(), 3.0f);
}

TEST(RoiModel, Centroids) {
  // A rectangle's first two numbers are its corner, so its centre is (10 + 4/2, 20 + 6/2). An
  // oval's are already its centre, so the same four numbers give (10, 20).
  EXPECT_EQ(testing::makeRectangle({10, 20, 4, 6})->centroid(), (Point2D{12, 23}));
  EXPECT_EQ(testing::makeOval({10, 20, 4, 6})->centroid(), (Point2D{10, 20}));
  // Area centroid, not the mean of the points: the extra point on an edge must not pull it.
  auto square = testing::makePencil({{0, 0}, {2, 0}, {4, 0}, {4, 4}, {0, 4}});
  // The mean of the five points would be (2, 1.6), so it is y that tells the two apart.
  EXPECT_EQ(square->centroid(), (Point2D{2, 2}));
  // Points on one line enclose no area to divide by, yet the centroid must still be their middle.
  auto line = testing::makePencil({{0, 0}, {2, 2}, {4, 4}});
  EXPECT_EQ(line->centroid(), (Point2D{2, 2}));
  EXPECT_EQ(testing::makePencil({})->centroid(), (Point2D{}));
}

// An ROI drawn on an image takes its geometry, a spacing past the float range included.
TEST(RoiModel, AnRoiOnAnImageTakesItsSpacingAndOrigin) {
  SeriesImage image(4, 4);
  image.setPixelSpacing(0.7, 1e300);
  image.setOrigin(-12.5, 3.25);
  const RoiPtr roi = roiOnImage(kPencilRoi, image);
  EXPECT_EQ(roi->type(), kPencilRoi);
  EXPECT_EQ(roi->pixelSpacingX(), 0.7f);
  // 1e300 is past the largest finite float, about 3.4e38, so it must read back as infinity.
  EXPECT_EQ(roi->pixelSpacingY(), std::numeric_limits<float>::infinity());
  EXPECT_EQ(roi->imageOrigin(), (Point2D{-12.5, 3.25}));
  EXPECT_TRUE(roi->points().empty());
}

// Families that share a name are told apart by number, never taking a name another has,
// and the numbered forms are known for the name's.
TEST(RoiFamilyNames, SharedNamesAreNumberedApart) {
  // The second "a" cannot become "a (2)", which the third family already holds, so it goes on to
  // "a (3)". An empty name gets the number alone, without a leading space.
  EXPECT_EQ(distinctFamilyNames({"a", "a", "a (2)", "", "", "b"}),
            (std::vector<std::string>{"a", "a (3)", "a (2)", "", "(2)", "b"}));
  struct Case {
    const char* shown;
    const char* name;
    bool is;
  };
  for (const Case& c :
       {Case{"a", "a", true}, Case{"a (12)", "a", true}, Case{"(2)", "", true}, Case{"a (x)", "a", false},
        Case{"a(2)", "a", false}, Case{"ab (2)", "a", false}, Case{"a ()", "a", false}}) {
    EXPECT_EQ(isDistinctNameOf(c.shown, c.name), c.is) << c.shown << " / " << c.name;
  }
}

TEST(SeriesImageModel, RefusesPlanesThatDoNotFit) {
  // 70000 x 70000 is 4.9e9 pixels, more than 32 bits can count.
  EXPECT_THROW(SeriesImage(70000, 70000), std::length_error);
  EXPECT_THROW(SeriesImage(4, 4, std::vector<float>(15)), std::invalid_argument);
  // A negative side is taken as 0 rather than refused.
  SeriesImage empty(-3, 5);
  EXPECT_EQ(empty.pwidth(), 0);
  EXPECT_THROW(SeriesImage(4, 4, std::shared_ptr<float>()), std::invalid_argument);
}

// A plane adopted from memory shared by many images: a copy of the image is its own.
TEST(SeriesImageModel, CopiesOfAnAdoptedPlaneAreIndependent) {
  // The array deleter is spelled out because a plain shared_ptr<float> would release the block
  // with delete instead of delete[].
  const std::shared_ptr<float> block(new float[8]{1, 2, 3, 4, 5, 6, 7, 8}, std::default_delete<float[]>());
  // The aliasing constructor points at the fifth value but shares ownership of the whole block, so
  // the image's plane is 5, 6, 7, 8.
  SeriesImage adopted(2, 2, std::shared_ptr<float>(block, block.get() + 4));
  EXPECT_EQ(adopted.fImage(), block.get() + 4);
  SeriesImage copy = adopted;
  copy.fImage()[0] = -1;
  EXPECT_EQ(adopted.fImage()[0], 5);
  EXPECT_EQ(std::vector<float>(copy.fImage() + 1, copy.fImage() + 4), (std::vector<float>{6, 7, 8}));
  // Assignment must give the image a plane of its own; writing the copied pixels through the old
  // pointer would change the block under its other users.
  adopted = copy;
  EXPECT_EQ(adopted.fImage()[0], -1);
  EXPECT_EQ(block.get()[4], 5);  // the shared block is left alone
}

TEST(ViewerModel, SelectionSnapshotsAndReplacement) {
  auto viewer = testing::makeViewer({0, 0});
  auto a = testing::makeRectangle({});
  auto b = testing::makeRectangle({});
  viewer->selectROI(a, false);
  const auto snapshot = viewer->selectedROIs();
  viewer->selectROI(b, false);
  EXPECT_THAT(snapshot, ElementsAre(a));
  EXPECT_THAT(viewer->selectedROIs(), ElementsAre(a, b));
  // With true the selection is replaced; with false, as above, the ROI is added to it.
  viewer->selectROI(b, true);
  EXPECT_THAT(viewer->selectedROIs(), ElementsAre(b));
  viewer->roiList()[1].push_back(b);
  viewer->roiDeleteAll();
  EXPECT_TRUE(viewer->roiList()[1].empty());
  EXPECT_TRUE(viewer->selectedROIs().empty());
  // Deleting empties the ROI lists but keeps one per image, so image indices stay valid in both.
  EXPECT_EQ(viewer->roiList().size(), viewer->pixList().size());
  // An index past the end lands on the last image, here 1.
  viewer->setDisplayedImage(99);
  EXPECT_EQ(viewer->imageView().curImage(), 1);
}

TEST(ViewerRegistryModel, FrontMostAndClosing) {
  RecordingAlerts alerts;
  Host host(alerts);
  auto first = testing::makeViewer({0});
  auto second = testing::makeViewer({0});
  std::vector<const void*> closed;
  // Only the token's address is passed, as the observer's identity, so it needs no value.
  int token;
  host.notifications().addObserver(&token, kCloseViewerNotification,
                                   [&](const Notification& n) { closed.push_back(n.object); });
  EXPECT_EQ(host.viewers().frontMostDisplayed2DViewer(), nullptr);
  host.viewers().open(first);
  host.viewers().open(second);
  EXPECT_EQ(host.viewers().frontMostDisplayed2DViewer(), second);
  host.viewers().bringToFront(first);
  EXPECT_EQ(host.viewers().frontMostDisplayed2DViewer(), first);
  host.viewers().close(first);
  EXPECT_EQ(host.viewers().frontMostDisplayed2DViewer(), second);
  host.viewers().close(first);  // not open: nothing posted
  EXPECT_THAT(closed, ElementsAre(first.get()));
}

TEST(NotificationCenterModel, ObserversMayRemoveThemselvesWhileNotified) {
  NotificationCenter center;
  int a, b;
  std::vector<char> calls;
  center.addObserver(&a, "N", [&](const Notification&) {
    calls.push_back('a');
    // Removing both observers in the middle of a post must neither upset the running callback nor
    // let b be called later in the same post.
    center.removeObserver(&a);
    center.removeObserver(&b);
  });
  center.addObserver(&b, "N", [&](const Notification&) { calls.push_back('b'); });
  // "Other" is not posted here; it shows that removing b drops its registrations under every name.
  center.addObserver(&b, "Other", [&](const Notification&) { calls.push_back('o'); });
  center.postNotification("N");
  center.postNotification("N");
  EXPECT_THAT(calls, ElementsAre('a'));
  EXPECT_EQ(center.observerCount(), 0u);
}

TEST(HeadlessControls, TextFieldAndCheckBox) {
  HeadlessTextField field;
  field.setFloatValue(45.0f);
  EXPECT_EQ(field.stringValue(), "45");
  EXPECT_EQ(field.floatValue(), 45.0f);
  // 0.1 has no exact binary form, so the text must carry enough digits to give the same float
  // back.
  field.setFloatValue(0.1f);
  EXPECT_EQ(field.floatValue(), 0.1f);
  // Reading stops at the comma, which is no decimal separator here; text with no leading number
  // reads as 0.
  field.setStringValue("12,5");
  EXPECT_EQ(field.floatValue(), 12.0f);
  field.setStringValue("abc");
  EXPECT_EQ(field.floatValue(), 0.0f);

  HeadlessCheckBox box;
  int actions = 0;
  box.setAction([&](Control& sender) {
    EXPECT_EQ(&sender, &box);
    ++actions;
  });
  // Setting the state from code runs no action; only a click does. A click on a mixed box turns it
  // on, and the next one turns it off.
  box.setState(kMixedState);
  EXPECT_EQ(actions, 0);
  box.click();
  EXPECT_EQ(box.state(), kOnState);
  box.click();
  EXPECT_EQ(box.state(), kOffState);
  EXPECT_EQ(actions, 2);
}

}  // namespace
}  // namespace vantrel
