// The manual ROI commands, pressed through the control window's buttons.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analysis/gradient.h"
#include "plugin/GUIcontroller.h"
#include "plugin/window.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

using testing::button;
using testing::makeRectangle;
using testing::makeViewer;
using testing::Scene;

// Alerts are compared whole, title and text. Select and move raise this one when they find no ROI
// to act on; deleting all ROIs and the Sobel trial are expected not to.
const RecordingAlerts::Alert kNoRoi{"No ROI detected", "There are no ROI detected. Analysis is aborted."};

// A scene whose displayed image holds P, Q and R (in that order), each carrying the
// reference point (0, 0), so the read-out shows its centroid; and an open control window.
struct Commands {
  // Declaration order matters: the controller is built from the scene's host and the loader, so
  // both must come before it. Destruction runs in reverse, so the controller goes before what it
  // was given.
  Scene scene;
  HeadlessWindowLoader loader;
  std::unique_ptr<GUIcontroller> controller = GUIcontroller::init(scene.host, loader);
  HeadlessWindow& window = *dynamic_cast<HeadlessWindow*>(controller->window());
  RoiPtr P, Q, R;

  // A viewer passed in needs at least two images, because image 1 is displayed and receives the
  // three ROIs. Image 0 stays free for tests that need an empty or a second image.
  explicit Commands(ViewerPtr viewer = makeViewer({0.0, 0.0})) : scene(std::move(viewer)) {
    scene.viewer->setDisplayedImage(1);
    P = add({10, 10, 4, 4});
    Q = add({20, 20, 4, 4});
    R = add({30, 30, 4, 4});
  }
  // Leaves the ROI unselected, which the test of a move without a selection relies on.
  RoiPtr add(Rect2D rect) {
    RoiPtr roi = scene.add(1, makeRectangle(rect));
    roi->setComments("0 0");
    return roi;
  }
  // Clears the selection first and then adds to it, so exactly `rois` end up selected; an empty
  // list leaves nothing selected.
  void select(const std::vector<RoiPtr>& rois) {
    scene.viewer->deselectAll();
    for (const auto& r : rois) scene.viewer->selectROI(r, false);
  }
  void press(std::string_view name) { window.find<HeadlessButton>(name)->click(); }
  std::string readOut() const { return controller->roiInfo->string(); }
  std::string log() const { return controller->panelText->string(); }
};

// The expected read-out for an ROI whose reference point is (0, 0). The casts drop any fraction:
// {10, 10, 4, 4} has its centroid at (12, 12) and gives "offset: (12, 12)".
std::string offsetOf(const RoiPtr& roi) {
  const Point2D c = roi->centroid();
  return "offset: (" + std::to_string(static_cast<int>(c.x)) + ", " + std::to_string(static_cast<int>(c.y)) + ")";
}

TEST(SelectButton, SelectsTheRoiBeforeTheSelectedOneAndWraps) {
  struct Case {
    const char* selected;
    char expected;
  };
  // With several selected, the first in list order counts: QR starts from Q and gives P, while PR
  // and PQR start from P and wrap to R. With none selected, the last ROI is taken.
  const std::vector<Case> cases = {{"Q", 'P'}, {"P", 'R'}, {"", 'R'}, {"PR", 'R'}, {"QR", 'P'}, {"PQR", 'R'}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string("selected: ") + k.selected);
    Commands t;
    auto named = [&](char c) { return c == 'P' ? t.P : c == 'Q' ? t.Q : t.R; };
    std::vector<RoiPtr> selected;
    for (const char* c = k.selected; *c; ++c) selected.push_back(named(*c));
    t.select(selected);

    t.press("selectROIButton");
    // The whole selection is compared, so ROIs selected before the press must have been dropped,
    // not merely joined by the new one.
    EXPECT_EQ(t.scene.viewer->selectedROIs(), (std::vector<RoiPtr>{named(k.expected)}));
    EXPECT_EQ(t.readOut(), offsetOf(named(k.expected)));
    EXPECT_TRUE(t.scene.alerts.alerts.empty());
  }
}

TEST(SelectButton, SingleRoiStaysSelected) {
  for (bool selectedBefore : {false, true}) {
    SCOPED_TRACE(selectedBefore);
    Scene scene(makeViewer({0.0}));
    RoiPtr only = scene.add(0, makeRectangle({4, 6, 2, 2}), selectedBefore);
    HeadlessWindowLoader loader;
    auto c = GUIcontroller::init(scene.host, loader);
    // Called directly with no sender, so selecting must not depend on which button was pressed.
    // With one ROI, the step back from it wraps to itself, and the choice without a selection is
    // the same ROI.
    c->selectButton(nullptr);
    EXPECT_EQ(scene.viewer->selectedROIs(), (std::vector<RoiPtr>{only}));
    EXPECT_EQ(c->roiInfo->string(), "offset: (5, 7)");
  }
}

TEST(MoveButton, MovesTheSelectedRoiNearestTheStartByTheStep) {
  Commands t;
  // Q comes before R in the image's list, so Q alone moves and stays selected, while R is
  // deselected and keeps its place.
  t.select({t.Q, t.R});
  t.press("rightButton");
  EXPECT_EQ(t.scene.viewer->selectedROIs(), (std::vector<RoiPtr>{t.Q}));
  // The slider is untouched here, so 20 becoming 23 also pins the step of a freshly opened window
  // at 3.
  EXPECT_EQ(t.Q->rect(), (Rect2D{23, 20, 4, 4}));
  EXPECT_EQ(t.R->rect(), (Rect2D{30, 30, 4, 4}));
  EXPECT_EQ(t.P->rect(), (Rect2D{10, 10, 4, 4}));
  EXPECT_EQ(t.readOut(), "offset: (25, 22)");
}

TEST(MoveButton, OffsetFollowsTheIdentifierAndTheSliderAtThatMoment) {
  struct Case {
    std::optional<std::string> identifier;
    Point2D shift;
  };
  // Image y grows downwards, so "up" is negative. Identifiers are matched exactly, case included:
  // "Right", an unknown word and a missing identifier all give a shift of (0, 0).
  const std::vector<Case> cases = {
      {"up", {0, -5}},   {"down", {0, 5}},    {"left", {-5, 0}},      {"right", {5, 0}},
      {"Right", {0, 0}}, {"forward", {0, 0}}, {std::nullopt, {0, 0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.identifier.value_or("(none)"));
    Commands t;
    t.select({t.P});
    // Set after the window has opened and just before the move, so a step remembered from opening
    // would give 3 instead of 5.
    t.controller->stepSlider->setIntValue(5);
    t.controller->roiInfo->setString("stale");
    t.controller->moveButton(button(k.identifier).get());
    EXPECT_EQ(t.P->rect(), (Rect2D{10 + k.shift.x, 10 + k.shift.y, 4, 4}));
    EXPECT_EQ(t.readOut(), offsetOf(t.P));  // refreshed even for a move by (0, 0)
  }
}

TEST(MoveButton, TheBackwardStepIsTheStepNegatedAsA32BitInteger) {
  // -s wraps: the smallest step moves up and left by itself, as it moves down and right.
  constexpr double kMin = -2147483648.0, kMax = 2147483647.0;
  struct Case {
    int step;
    std::string identifier;
    Point2D shift;
  };
  // Negating -2147483648 gives 2147483648, one more than 32 bits can hold, and it wraps back to
  // -2147483648; "up" and "down" therefore agree. INT32_MAX negates without wrapping to
  // -2147483647, the contrast case.
  const std::vector<Case> cases = {
      {INT32_MIN, "up", {0, kMin}},    {INT32_MIN, "down", {0, kMin}}, {INT32_MIN, "left", {kMin, 0}},
      {INT32_MIN, "right", {kMin, 0}}, {INT32_MAX, "up", {0, -kMax}},  {INT32_MAX, "left", {-kMax, 0}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.identifier + " " + std::to_string(k.step));
    Commands t;
    t.select({t.P});
    t.controller->stepSlider->setIntValue(k.step);
    t.controller->moveButton(button(k.identifier).get());
    EXPECT_EQ(t.P->rect(), (Rect2D{10 + k.shift.x, 10 + k.shift.y, 4, 4}));
  }
}

TEST(MoveButton, PencilPointsMoveWithTheRoi) {
  Commands t;
  RoiPtr pencil = t.scene.add(1, testing::makePencil({{40, 40}, {44, 40}, {44, 44}}), true);
  t.scene.viewer->deselectAll();
  t.scene.viewer->selectROI(pencil, true);
  t.press("upButton");
  // The count must hold before the points are indexed. With the initial step of 3, y goes from 40
  // to 37 and from 44 to 41, and x stays.
  ASSERT_EQ(pencil->points().size(), 3u);
  EXPECT_EQ(pencil->points()[0]->x(), 40.0f);
  EXPECT_EQ(pencil->points()[0]->y(), 37.0f);
  EXPECT_EQ(pencil->points()[2]->y(), 41.0f);
}

TEST(MoveButton, NoSelectionSelectsTheLastRoiAndMovesNothing) {
  Commands t;
  t.controller->roiInfo->setString("before");
  // Without a selection, the press falls back to selecting the last ROI, as the select button
  // does, but ends there: no move and no new read-out. A second press would have a selection to
  // move.
  t.press("leftButton");
  EXPECT_EQ(t.scene.viewer->selectedROIs(), (std::vector<RoiPtr>{t.R}));
  EXPECT_EQ(t.P->rect(), (Rect2D{10, 10, 4, 4}));
  EXPECT_EQ(t.Q->rect(), (Rect2D{20, 20, 4, 4}));
  EXPECT_EQ(t.R->rect(), (Rect2D{30, 30, 4, 4}));
  EXPECT_EQ(t.readOut(), "before");
  EXPECT_TRUE(t.scene.alerts.alerts.empty());
}

TEST(ManualCommands, WithoutRoisSelectAndMoveAlertAndChangeNothing) {
  // The displayed image is empty; an ROI on another image stays selected and in place.
  Commands t;
  t.select({t.Q});
  t.scene.viewer->setDisplayedImage(0);
  t.controller->roiInfo->setString("kept");
  t.press("selectROIButton");
  t.press("downButton");
  // One alert per press, and neither press falls back on Q, although it is still selected on image
  // 1.
  EXPECT_EQ(t.scene.alerts.alerts, (std::vector<RecordingAlerts::Alert>{kNoRoi, kNoRoi}));
  EXPECT_EQ(t.scene.viewer->selectedROIs(), (std::vector<RoiPtr>{t.Q}));
  EXPECT_EQ(t.Q->rect(), (Rect2D{20, 20, 4, 4}));
  EXPECT_EQ(t.readOut(), "kept");
}

TEST(DeleteAllROIs, RemovesEveryRoiAndNothingElse) {
  Commands t;
  // An ROI on the image that is not displayed shows that deletion covers the whole series.
  t.scene.add(0, makeRectangle({1, 1, 2, 2}));
  t.select({t.Q});
  t.controller->roiInfo->setString("kept");
  // These fields get values set by hand so that a reset during deletion would show up below.
  t.controller->nameOfROI = "Kesto_1";
  t.controller->referencePointOfPrimeROI = {3, 4};
  t.controller->primeRoiType = kOvalRoi;
  t.controller->appendPanel("log\n");

  t.press("deleteAllROIsButton");
  EXPECT_TRUE(t.scene.rois(0).empty());
  EXPECT_TRUE(t.scene.rois(1).empty());
  EXPECT_TRUE(t.scene.viewer->selectedROIs().empty());
  EXPECT_EQ(t.readOut(), "kept");
  EXPECT_EQ(t.log(), "log\n");
  EXPECT_EQ(t.controller->nameOfROI, "Kesto_1");
  EXPECT_EQ(t.controller->referencePointOfPrimeROI, (Point2D{3, 4}));
  EXPECT_EQ(t.controller->primeRoiType, kOvalRoi);
  EXPECT_TRUE(t.scene.alerts.alerts.empty());

  // Afterwards select and move find nothing.
  t.press("selectROIButton");
  t.press("upButton");
  EXPECT_EQ(t.scene.alerts.alerts, (std::vector<RecordingAlerts::Alert>{kNoRoi, kNoRoi}));
}

TEST(ManualCommands, WithoutFrontMostViewer) {
  Commands t;
  ImagePtr image = t.scene.viewer->pixList()[1];
  t.scene.host.viewers().close(t.scene.viewer);
  t.controller->roiInfo->setString("kept");

  t.press("selectROIButton");
  t.press("rightButton");
  EXPECT_EQ(t.scene.alerts.alerts, (std::vector<RecordingAlerts::Alert>{kNoRoi, kNoRoi}));
  // Without a viewer in front, deletion does nothing and raises no alert, unlike select and move.
  t.press("deleteAllROIsButton");
  EXPECT_EQ(t.scene.rois(1).size(), 3u);
  t.press("trySobelButton");
  // The self-test result is logged even with no plane to filter, so it does not depend on the
  // displayed image.
  EXPECT_EQ(t.log(), "sobel: 25.298222\n");
  EXPECT_EQ(t.scene.alerts.alerts.size(), 2u);
  EXPECT_EQ(t.scene.viewer->displayUpdateCount(), 0u);
  EXPECT_EQ(t.readOut(), "kept");
}

// Gradient trial.

std::vector<float> planeOf(const SeriesImage& image) {
  // Returns a copy, so a plane taken before a press can be compared with what the press leaves in
  // the image. A plane of zero size gives an empty vector.
  return {image.fImage(), image.fImage() + static_cast<std::size_t>(image.pwidth()) * image.pheight()};
}

TEST(TrySobel, ReplacesTheDisplayedPlaneByItsGradient) {
  // Five columns, four rows, each pixel its column number: a ramp whose interior
  // gradient is 8 only when the height is passed before the width.
  auto ramp = [](int column, int) { return static_cast<float>(column); };
  Commands t(makeViewer({0.0, 0.0}, 5, 4, ramp));
  const std::vector<float> other = planeOf(*t.scene.viewer->pixList()[0]);
  t.select({t.Q});
  t.controller->appendPanel("earlier\n");

  t.press("trySobelButton");
  EXPECT_EQ(t.log(), "earlier\nsobel: 25.298222\n");
  // Inside, the columns on either side differ by 2, weighted 1 + 2 + 1, which makes 8; rows do not
  // differ. Border pixels lack a full 3x3 neighbourhood and stay 0.
  const std::vector<float> expected = {0, 0, 0, 0, 0,  //
                                       0, 8, 8, 8, 0,  //
                                       0, 8, 8, 8, 0,  //
                                       0, 0, 0, 0, 0};
  EXPECT_EQ(planeOf(*t.scene.viewer->pixList()[1]), expected);
  EXPECT_EQ(planeOf(*t.scene.viewer->pixList()[0]), other);
  EXPECT_EQ(t.scene.viewer->displayUpdateCount(), 1u);
  EXPECT_EQ(t.scene.rois(1).size(), 3u);
  EXPECT_EQ(t.Q->rect(), (Rect2D{20, 20, 4, 4}));
  EXPECT_EQ(t.scene.viewer->selectedROIs(), (std::vector<RoiPtr>{t.Q}));

  // A second run filters what the plane now holds.
  t.press("trySobelButton");
  const std::vector<float> twice = planeOf(*t.scene.viewer->pixList()[1]);
  // The neighbourhood of index 6 (column 1, row 1) in the first result: its top row and left
  // column are border zeros, the other four are 8. Filtering the original ramp again would give 8
  // instead.
  const std::array<float, 9> corner = {0, 0, 0, 0, 8, 8, 0, 8, 8};
  EXPECT_EQ(twice[6], sobelOperator(corner.data()));
}

TEST(TrySobel, SmallAndConstantPlanesBecomeZero) {
  struct Case {
    int width, height;
    float value;
  };
  // Planes under three pixels wide or high have no interior, so every pixel is border; 0x0 passes
  // as an empty plane. In the 6x5 case there is an interior, but equal neighbours cancel to 0.
  for (const auto& k : std::vector<Case>{{2, 6, 50}, {6, 2, 50}, {1, 1, 7}, {0, 0, 1}, {6, 5, 100}}) {
    SCOPED_TRACE(std::to_string(k.width) + "x" + std::to_string(k.height));
    Commands t(makeViewer({0.0, 0.0}, k.width, k.height, [&](int, int) { return k.value; }));
    t.press("trySobelButton");
    const std::vector<float> plane = planeOf(*t.scene.viewer->pixList()[1]);
    EXPECT_TRUE(std::all_of(plane.begin(), plane.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(t.log(), "sobel: 25.298222\n");
  }
}

TEST(TrySobel, LogsTheSelfTestBeforeTouchingThePlane) {
  Commands t(makeViewer({0.0, 0.0}, 4, 4, [](int c, int r) { return static_cast<float>(c * r); }));
  const std::vector<float> before = planeOf(*t.scene.viewer->pixList()[1]);
  bool checked = false;
  // The allocator serves as a probe: it runs in the middle of the trial, when the self-test must
  // already be logged and the plane must still be unchanged.
  t.controller->setWorkingBufferAllocator([&](std::size_t count) {
    EXPECT_EQ(count, 16u);
    EXPECT_EQ(t.log(), "sobel: 25.298222\n");
    EXPECT_EQ(planeOf(*t.scene.viewer->pixList()[1]), before);
    checked = true;
    // Garbage in the buffer: the trial must zero it itself.
    auto buffer = std::make_unique<float[]>(count);
    std::fill_n(buffer.get(), count, -1.0f);
    return buffer;
  });
  // `checked` guards against an allocator that is never called, whose expectations would otherwise
  // pass unseen.
  t.press("trySobelButton");
  EXPECT_TRUE(checked);
  const std::vector<float> plane = planeOf(*t.scene.viewer->pixList()[1]);
  // Indices 0 and 15 are corners, which the filter does not compute, so a -1 left in the buffer
  // would surface there. Index 5 is interior and has a real gradient.
  EXPECT_EQ(plane[0], 0.0f);
  EXPECT_EQ(plane[15], 0.0f);
  EXPECT_GT(plane[5], 0.0f);
}

TEST(TrySobel, WithoutWorkingBufferAlertsAndLeavesThePlane) {
  Commands t(makeViewer({0.0, 0.0}, 4, 4, [](int c, int r) { return static_cast<float>(c + 3 * r); }));
  const std::vector<float> before = planeOf(*t.scene.viewer->pixList()[1]);
  // An empty pointer stands for a failed allocation. The self-test is logged by then, but the
  // plane must stay as it was and no redraw may be requested.
  t.controller->setWorkingBufferAllocator([](std::size_t) { return std::unique_ptr<float[]>(); });
  t.press("trySobelButton");
  EXPECT_EQ(planeOf(*t.scene.viewer->pixList()[1]), before);
  EXPECT_EQ(t.log(), "sobel: 25.298222\n");
  ASSERT_EQ(t.scene.alerts.alerts.size(), 1u);
  EXPECT_EQ(t.scene.alerts.alerts[0].title, "Not enough memory");
  EXPECT_EQ(t.scene.viewer->displayUpdateCount(), 0u);
}

}  // namespace
}  // namespace vantrel
