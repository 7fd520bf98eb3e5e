// The plug-in's entry and its control window, driven as the host and the user drive them.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "plugin/GUIcontroller.h"
#include "plugin/vantrelFilter.h"
#include "plugin/window.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

using testing::makeRectangle;
using testing::makeViewer;
using testing::Scene;

// Gives the tests the concrete window behind the controller's Window interface, so that they can
// click controls and read counters. The check is an EXPECT because ASSERT can return only from a
// void function. The reference lasts no longer than the controller's window: a second filterImage
// destroys the first window, so take a new one after it.
HeadlessWindow& windowOf(GUIcontroller& controller) {
  auto* window = dynamic_cast<HeadlessWindow*>(controller.window());
  EXPECT_NE(window, nullptr);
  return *window;
}

// Headless windows that report being closed and destroyed, so a test can watch a window
// after its controller has gone.
struct WindowEvents {
  // Calls of close(), counted before the base class acts on them.
  int closes = 0;
  // Goes to 1 in the window's destructor, which is why the counters live outside the window.
  int destroyed = 0;
};

// Behaves as a HeadlessWindow and only adds counting. It holds a reference to its counters, so the
// WindowEvents must outlive it.
class WatchedWindow : public HeadlessWindow {
 public:
  WatchedWindow(std::span<const ControlDescription> controls, WindowEvents& events)
      : HeadlessWindow(controls), events_(events) {}
  ~WatchedWindow() override { ++events_.destroyed; }
  // Forwards to the base after counting; without that call the window would stay visible and the
  // visibility checks would fail.
  void close() override {
    ++events_.closes;
    HeadlessWindow::close();
  }

 private:
  WindowEvents& events_;
};

// Loads the control window from a given description, watched.
class DescriptionLoader : public WindowLoader {
 public:
  // Takes any list of controls, so a test can load a window that differs from the real interface
  // in one chosen place.
  explicit DescriptionLoader(std::vector<ControlDescription> controls) : controls_(std::move(controls)) {}
  // Copies the real interface's controls, for tests that need the watching but no change to the
  // window.
  DescriptionLoader()
      : DescriptionLoader({guiControllerInterface().controls.begin(), guiControllerInterface().controls.end()}) {}

  // Knows a single interface name and answers null for others, as for a file that is not there.
  // The counters are stored first because the new window takes a reference to them.
  std::unique_ptr<Window> loadWindow(std::string_view name) override {
    if (name != kGUIcontrollerInterfaceName) return nullptr;
    events.push_back(std::make_unique<WindowEvents>());
    return std::make_unique<WatchedWindow>(controls_, *events.back());
  }

  // Held by pointer so that the counters keep their address when the vector grows; the first
  // window still refers to its own after a second load. Tests declare the loader before the
  // filter, so the windows are destroyed first and their destructors can still count.
  std::vector<std::unique_ptr<WindowEvents>> events;  // one per window loaded

 private:
  // Kept by the loader and used again for each load, so a second window starts from the same
  // description as the first.
  std::vector<ControlDescription> controls_;
};

// Checks the state a newly created controller and its window must have, whichever way they were
// created. An ASSERT that fails in here ends this helper only, not the test that called it.
void expectStartingValues(GUIcontroller& c) {
  HeadlessWindow& w = windowOf(c);
  EXPECT_TRUE(w.isVisible());
  // Exactly one show: creation must not open the window twice.
  EXPECT_EQ(w.showCount(), 1);
  EXPECT_EQ(w.level(), kFloatingWindowLevel);
  // Stops here if loading failed, since the outlets read below would then be null.
  ASSERT_TRUE(c.interfaceLoaded());
  EXPECT_EQ(c.stepSlider->integerValue(), 3);
  EXPECT_EQ(c.thresholdTextField->floatValue(), 45.0f);
  // Field and label are hidden because the threshold box starts on; they appear for any other
  // state of the box.
  EXPECT_TRUE(c.thresholdTextField->isHidden());
  EXPECT_TRUE(c.thresholdLabel->isHidden());
  EXPECT_EQ(c.thresholdCheckBox->state(), kOnState);
  EXPECT_EQ(c.useMotionCorrectionCheckBox->state(), kOffState);  // as the interface file has it
  EXPECT_EQ(c.useSobelCheckBox->state(), kOffState);
  EXPECT_EQ(c.roiInfo->string(), "");
  EXPECT_EQ(c.panelText->string(), "");
  EXPECT_EQ(c.nameOfROI, "");
  EXPECT_EQ(c.primeRoiType, 0);
  EXPECT_EQ(c.referencePointOfPrimeROI, (Point2D{0, 0}));
  // Every outlet is a control of the window the controller owns.
  EXPECT_EQ(c.stepSlider, w.control("stepSlider"));
  EXPECT_EQ(c.useSobelCheckBox, w.control("useSobelCheckBox"));
}

// initPlugin alone creates no controller; filterImage does, and returns 0. The single observer is
// the controller listening for the closing of viewers.
TEST(PluginEntry, FilterImageOpensFloatingWindowAtStartingValues) {
  Scene scene(makeViewer({0.0}));
  HeadlessWindowLoader loader;
  vantrelFilter filter(scene.host, loader);
  filter.initPlugin();
  EXPECT_EQ(filter.myController, nullptr);

  EXPECT_EQ(filter.filterImage("vantrel"), 0);
  ASSERT_NE(filter.myController, nullptr);
  expectStartingValues(*filter.myController);
  EXPECT_EQ(filter.myController->thisFilter, &filter);
  EXPECT_EQ(scene.host.notifications().observerCount(), 1u);
  EXPECT_TRUE(scene.alerts.alerts.empty());
}

// Creating the controller directly gives the same window and the same observer; only the link back
// to a filter is missing.
TEST(PluginEntry, InitWithoutFilterTakesTheSameSteps) {
  Scene scene(makeViewer({0.0}));
  HeadlessWindowLoader loader;
  auto controller = GUIcontroller::init(scene.host, loader);
  expectStartingValues(*controller);
  EXPECT_EQ(controller->thisFilter, nullptr);
  EXPECT_EQ(scene.host.notifications().observerCount(), 1u);
}

TEST(PluginEntry, StartingValuesReplaceWhatTheInterfaceFileHolds) {
  // A window whose threshold box starts off: creation still turns it on, without its
  // action, and hides the field and label itself.
  std::vector<ControlDescription> controls(guiControllerInterface().controls.begin(),
                                           guiControllerInterface().controls.end());
  // Changes the test's own copy, so the shared interface description stays as it is for the other
  // tests.
  for (auto& d : controls) {
    if (d.name == "thresholdCheckBox") d.initialState = kOffState;
  }
  Scene scene(makeViewer({0.0}));
  DescriptionLoader loader(controls);
  auto controller = GUIcontroller::init(scene.host, loader);
  expectStartingValues(*controller);
}

// The actions find out which button was pressed from its identifier, so a wrong or missing one
// would send a command the wrong way. A multiset is needed because four of the eleven buttons have
// no identifier and all four count.
TEST(PluginEntry, EveryButtonCarriesItsIdentifierAndReachesTheController) {
  Scene scene(makeViewer({0.0}));
  HeadlessWindowLoader loader;
  auto controller = GUIcontroller::init(scene.host, loader);
  std::multiset<std::string> identifiers;
  for (Button* b : windowOf(*controller).buttons()) {
    // A button without an identifier is entered as an empty string.
    identifiers.insert(b->identifier().value_or(""));
    EXPECT_TRUE(b->hasAction()) << b->identifier().value_or("(no identifier)");
  }
  const std::multiset<std::string> expected = {"entireSeries", "forward", "backward", "up", "down", "left",
                                               "right",        "",        "",         "",   ""};
  EXPECT_EQ(identifiers, expected);
  EXPECT_TRUE(controller->thresholdCheckBox->hasAction());
  // Each action the interface names must resolve to a controller method; a misspelt one would
  // leave its control dead.
  for (const auto& d : guiControllerInterface().controls) {
    if (!d.action.empty()) {
      EXPECT_NE(GUIcontroller::actionNamed(d.action), nullptr) << d.action;
    }
  }
  // A name outside the table of actions gives null rather than some default action.
  EXPECT_EQ(GUIcontroller::actionNamed("propagateROIinSeries:"), nullptr);
}

// The manual field and its label are hidden only while the box is exactly on. Mixed counts as not
// on, so it shows them just as off does.
TEST(ControlWindow, ThresholdBoxShowsManualFieldUnlessOn) {
  Scene scene(makeViewer({0.0}));
  HeadlessWindowLoader loader;
  auto c = GUIcontroller::init(scene.host, loader);
  auto& box = *windowOf(*c).find<HeadlessCheckBox>("thresholdCheckBox");

  box.click();  // on -> off
  EXPECT_FALSE(c->thresholdTextField->isHidden());
  EXPECT_FALSE(c->thresholdLabel->isHidden());
  box.click();  // off -> on
  EXPECT_TRUE(c->thresholdTextField->isHidden());
  EXPECT_TRUE(c->thresholdLabel->isHidden());
  box.setState(kMixedState);
  // Runs the box's action for the state just set; click() would have changed the state as well.
  box.sendAction();
  EXPECT_FALSE(c->thresholdTextField->isHidden());
  EXPECT_FALSE(c->thresholdLabel->isHidden());

  // The box itself decides, not the sender.
  box.setState(kOffState);
  HeadlessCheckBox other;
  other.setState(kOnState);
  // Hides the field by hand first. The mixed state has left it visible, so without this line the
  // check below would pass even if the handler did nothing.
  c->thresholdTextField->setHidden(true);
  c->thresholdCheckBoxIsClicked(&other);
  EXPECT_FALSE(c->thresholdTextField->isHidden());
}

// With two viewers open, closing the first must leave the control window alone, and closing the
// second must close it.
TEST(ControlWindow, ClosesOnlyWhenTheLastViewerCloses) {
  Scene scene(makeViewer({0.0}));
  ViewerPtr second = makeViewer({0.0});
  scene.host.viewers().open(second);
  HeadlessWindowLoader loader;
  vantrelFilter filter(scene.host, loader);
  filter.filterImage("");
  HeadlessWindow& w = windowOf(*filter.myController);

  scene.host.viewers().close(second);
  EXPECT_TRUE(w.isVisible());
  scene.host.viewers().close(scene.viewer);
  EXPECT_FALSE(w.isVisible());

  // The controller lives on and still works its window.
  filter.myController->appendPanel("after\n");
  // Closing hides the window but destroys neither it nor its outlets, so the log still takes text.
  EXPECT_EQ(filter.myController->panelText->string(), "after\n");
  // Any notification of that name is handled, whoever posts it.
  w.show();
  scene.host.notifications().postNotification(kCloseViewerNotification);
  EXPECT_FALSE(w.isVisible());
}

// A second run must not reuse anything of the first: the old controller goes with its window and
// its observer, and the new one starts from the usual values.
TEST(PluginEntry, SecondRunReplacesTheControllerAndItsWindow) {
  Scene scene(makeViewer({0.0}));
  DescriptionLoader loader;
  vantrelFilter filter(scene.host, loader);
  filter.filterImage("");
  GUIcontroller* first = filter.myController.get();
  // Log, slider and check box are all changed, so that state left over from the first run would
  // show up in the starting values. The pointer to the first controller is not used after the
  // second run.
  first->appendPanel("old log\n");
  first->stepSlider->setIntValue(9);
  windowOf(*first).find<HeadlessCheckBox>("useMotionCorrectionCheckBox")->click();

  EXPECT_EQ(filter.filterImage(""), 0);
  // Must hold before the entries are indexed below.
  ASSERT_EQ(loader.events.size(), 2u);
  EXPECT_EQ(loader.events[0]->closes, 1);  // the old window closed and went with its controller
  EXPECT_EQ(loader.events[0]->destroyed, 1);
  EXPECT_EQ(loader.events[1]->destroyed, 0);
  expectStartingValues(*filter.myController);
  // Still one observer, so the old controller's registration went with it; two would mean that a
  // closing viewer also calls the destroyed controller.
  EXPECT_EQ(scene.host.notifications().observerCount(), 1u);

  // Only the new controller hears the close (ASan catches a call into the old one).
  scene.host.viewers().close(scene.viewer);
  EXPECT_FALSE(windowOf(*filter.myController).isVisible());
  EXPECT_EQ(loader.events[1]->closes, 1);
}

// Each append and each clear scrolls once, even when the text does not change.
TEST(ControlWindow, LogPanelAppendsUnchangedAndScrollsToEnd) {
  Scene scene(makeViewer({0.0}));
  HeadlessWindowLoader loader;
  auto c = GUIcontroller::init(scene.host, loader);
  auto& panel = *windowOf(*c).find<HeadlessTextView>("panelText");
  // Taken as a base because creating the controller may already have scrolled the panel.
  const int scrolls = panel.scrollCount();

  c->appendPanel("a");
  c->appendPanel("b\n");
  EXPECT_EQ(panel.string(), "ab\n");
  c->appendPanel("");
  EXPECT_EQ(panel.string(), "ab\n");
  // Three appends, the empty one included, give three scrolls; the two clears below bring the
  // total to five.
  EXPECT_EQ(panel.scrollCount(), scrolls + 3);

  windowOf(*c).find<HeadlessButton>("clearLogButton")->click();
  EXPECT_EQ(panel.string(), "");
  c->clearLog(nullptr);
  EXPECT_EQ(panel.string(), "");
  EXPECT_EQ(panel.scrollCount(), scrolls + 5);
}

// One way to damage the interface, with the exact alert text it must lead to.
struct BrokenInterface {
  const char* what;
  std::vector<ControlDescription> controls;
  const char* message;
};

// Copies the real interface's controls with one of them removed or given another kind. When drop
// is true, kind is not used. The order of the others is kept, and a name that is not found gives
// an unchanged copy.
std::vector<ControlDescription> withChange(std::string_view name, bool drop, ControlKind kind = ControlKind::Button) {
  std::vector<ControlDescription> result;
  for (auto d : guiControllerInterface().controls) {
    if (d.name == name) {
      if (drop) continue;
      d.kind = kind;
    }
    result.push_back(d);
  }
  return result;
}

// Outlets are checked by name and kind, the forward button by presence, hence the two forms of
// message. After a failure the controller still exists, but without window, outlets or observer,
// and its commands must do nothing.
TEST(ControlWindow, BrokenInterfaceFileGivesAnAlertAndADeadController) {
  const std::vector<BrokenInterface> cases = {
      {"missing outlet", withChange("stepSlider", true),
       "The control window has no control \"stepSlider\" of the expected kind."},
      {"outlet of another kind", withChange("thresholdTextField", false, ControlKind::Label),
       "The control window has no control \"thresholdTextField\" of the expected kind."},
      {"missing button", withChange("forwardButton", true), "The control window has no control \"forwardButton\"."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    // Pixel values rise with the column, so an edge filter that ran by mistake would change them
    // and the comparison at the end would notice.
    Scene scene(makeViewer({0.0}, 8, 8, [](int c, int) { return static_cast<float>(c); }));
    RoiPtr roi = scene.add(0, makeRectangle({1, 1, 2, 2}));
    DescriptionLoader loader(k.controls);
    vantrelFilter filter(scene.host, loader);
    // The run reports 0 even though the interface failed; the user learns of it from the alert.
    EXPECT_EQ(filter.filterImage(""), 0);
    GUIcontroller& c = *filter.myController;

    ASSERT_EQ(scene.alerts.alerts.size(), 1u);
    EXPECT_EQ(scene.alerts.alerts[0], (RecordingAlerts::Alert{"Interface file could not be loaded", k.message}));
    EXPECT_FALSE(c.interfaceLoaded());
    EXPECT_EQ(c.window(), nullptr);
    EXPECT_EQ(c.panelText, nullptr);
    EXPECT_EQ(c.stepSlider, nullptr);
    // With no observer registered, the viewer closed further down reaches no controller.
    EXPECT_EQ(scene.host.notifications().observerCount(), 0u);
    ASSERT_EQ(loader.events.size(), 1u);
    // The window was loaded and then discarded, not kept half connected.
    EXPECT_EQ(loader.events[0]->destroyed, 1);

    // Its commands do nothing: no alert, no change to the viewer.
    const std::vector<float> plane(scene.viewer->pixList()[0]->fImage(), scene.viewer->pixList()[0]->fImage() + 64);
    c.selectButton(nullptr);
    c.moveButton(nullptr);
    c.trySobel(nullptr);
    c.deleteAllROIs(nullptr);
    c.thresholdCheckBoxIsClicked(nullptr);
    c.appendPanel("x");
    scene.host.viewers().close(scene.viewer);
    EXPECT_EQ(scene.alerts.alerts.size(), 1u);
    EXPECT_TRUE(scene.viewer->selectedROIs().empty());
    EXPECT_EQ(scene.rois(0).size(), 1u);
    EXPECT_TRUE(std::equal(plane.begin(), plane.end(), scene.viewer->pixList()[0]->fImage()));
  }
}

TEST(ControlWindow, UnknownInterfaceFileGivesAnAlert) {
  class NoFiles : public WindowLoader {
    // Private here, yet callable, because the controller calls it through WindowLoader.
    std::unique_ptr<Window> loadWindow(std::string_view) override { return nullptr; }
  } loader;
  Scene scene(makeViewer({0.0}));
  auto c = GUIcontroller::init(scene.host, loader);
  EXPECT_EQ(scene.alerts.alerts,
            (std::vector<RecordingAlerts::Alert>{
                {"Interface file could not be loaded", "The interface file \"GUIcontroller\" was not found."}}));
  // Asks for the window once more after the failed load; the count below must then still be 1.
  EXPECT_EQ(c->window(), nullptr);
  EXPECT_EQ(scene.alerts.alerts.size(), 1u);  // asking again does not retry the load
}

// Counts occurrences that do not overlap: "aa" is found once in "aaa", as the search goes on from
// position 2. The part must not be empty, or the search would never move forward.
int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Images 0, 2 and 4 lie at location 1.0 and images 1 and 3 at 2.0, so propagating from image 2
// gives copies on 0 and 4 only.
TEST(PluginRun, UserPropagatesTheEntireSeriesStraight) {
  // Two slices interleaved; the user draws on the middle time point of slice A.
  Scene scene(makeViewer({1.0, 2.0, 1.0, 2.0, 1.0}, 32, 32));
  scene.viewer->setDisplayedImage(2);
  RoiPtr prime = scene.add(2, makeRectangle({4, 6, 10, 8}));
  HeadlessWindowLoader loader;
  vantrelFilter filter(scene.host, loader);
  filter.initPlugin();
  ASSERT_EQ(filter.filterImage(""), 0);
  HeadlessWindow& w = windowOf(*filter.myController);

  w.buttonWithIdentifier("entireSeries")->click();  // nothing selected: selects the ROI only
  EXPECT_EQ(scene.viewer->selectedROIs(), (std::vector<RoiPtr>{prime}));
  // An empty log shows that the first click stopped after selecting.
  EXPECT_EQ(filter.myController->panelText->string(), "");
  w.buttonWithIdentifier("entireSeries")->click();

  EXPECT_TRUE(scene.alerts.alerts.empty());
  for (int i : {1, 3}) EXPECT_TRUE(scene.rois(i).empty()) << i;
  for (int i : {0, 4}) {
    ASSERT_EQ(scene.rois(i).size(), 1u) << i;
    EXPECT_EQ(scene.rois(i)[0]->rect(), prime->rect());
    EXPECT_EQ(scene.rois(i)[0]->name(), "Kesto_260305_1407");
    // The centre of the rectangle: 4 + 10/2 = 9 and 6 + 8/2 = 10. Copies carry it with two
    // decimals, the prime ROI with six.
    EXPECT_EQ(scene.rois(i)[0]->comments(), "9.00 10.00");
  }
  EXPECT_EQ(prime->comments(), "9.000000 10.000000");
  const std::string log = filter.myController->panelText->string();
  EXPECT_EQ(countOf(log, "\n"), 6);  // three lines for each straight step
  EXPECT_EQ(countOf(log, "ROI info: x:4, y:6, size:10, size:8\nPixel size of image: width:32, height:32\n"), 2);

  // The read-out follows the manual commands on the same window.
  w.find<HeadlessButton>("downButton")->click();
  // One click moves the ROI by the slider's starting value of 3, so y goes from 6 to 9.
  EXPECT_EQ(prime->rect(), (Rect2D{4, 9, 10, 8}));
  EXPECT_EQ(filter.myController->roiInfo->string(), "offset: (0, 3)");
}

// Each step is matched against the image before it, so the offsets add up along the chain: x is 54
// on the prime ROI, then 56, then 58.
TEST(PluginRun, UserPropagatesForwardWithMotionCorrection) {
  // A bright square that moves two columns right from each time point to the next.
  Scene scene(std::make_shared<ViewerController>());
  for (int t = 0; t < 3; ++t) {
    scene.viewer->addImage(testing::makeImage(128, 128, 4.5, [t](int col, int row) {
      // A 16 x 16 square that starts at column 56, 58 and 60. The prime ROI spans 54 to 74 in both
      // directions and so encloses it with a margin of two pixels.
      return col >= 56 + 2 * t && col < 72 + 2 * t && row >= 56 && row < 72 ? 200.0f : 10.0f;
    }));
  }
  RoiPtr prime = scene.add(0, makeRectangle({54, 54, 20, 20}), true);
  HeadlessWindowLoader loader;
  vantrelFilter filter(scene.host, loader);
  filter.initPlugin();
  ASSERT_EQ(filter.filterImage(""), 0);

  HeadlessWindow& w = windowOf(*filter.myController);
  w.find<HeadlessCheckBox>("useMotionCorrectionCheckBox")->click();
  w.buttonWithIdentifier("forward")->click();

  EXPECT_TRUE(scene.alerts.alerts.empty());
  ASSERT_EQ(scene.rois(1).size(), 1u);
  ASSERT_EQ(scene.rois(2).size(), 1u);
  const RoiPtr first = scene.rois(1)[0];
  const RoiPtr second = scene.rois(2)[0];
  EXPECT_EQ(first->rect(), (Rect2D{56, 54, 20, 20}));
  EXPECT_EQ(second->rect(), (Rect2D{58, 54, 20, 20}));
  EXPECT_EQ(prime->rect(), (Rect2D{54, 54, 20, 20}));
  EXPECT_EQ(prime->name(), "Kesto_260305_1407");
  EXPECT_EQ(first->name(), prime->name());
  EXPECT_EQ(second->name(), prime->name());
  EXPECT_EQ(prime->comments(), "64.000000 64.000000");
  // The copies carry the prime ROI's centre, 54 + 20/2 = 64, and not their own, which would be 66
  // and 68 across.
  EXPECT_EQ(first->comments(), "64.00 64.00");
  EXPECT_EQ(second->comments(), "64.00 64.00");
  EXPECT_EQ(first->mode(), 2);

  const std::string log = filter.myController->panelText->string();
  EXPECT_EQ(countOf(log, "\n"), 14);  // seven lines for each motion-corrected step
  // Both steps log (2, 0); the second does not log the total of (4, 0).
  EXPECT_EQ(countOf(log, "Corresponding offset vector: (2, 0)\n\n"), 2);
  EXPECT_EQ(countOf(log, "ROI info: x:"), 2);
}

}  // namespace
}  // namespace vantrel
