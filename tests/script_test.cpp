/*
 * Covers scripts of viewer actions from text to effect. parseScript turns text into actions or a
 * list of problems, formatScriptAction writes an action back, checkScript walks a script against
 * an open study without touching it, and ScriptRunner carries it out on the control window and the
 * viewer. The run tests build a Study, run a script on it and look at the selection, ROIs, log,
 * alerts and controls that result. Study::run() goes from parsing straight to the runner, so what
 * checkScript would refuse shows there as a stop at its line.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <random>

#include "base/display_text.h"
#include "plugin/vantrelFilter.h"
#include "script/script.h"
#include "tests/fixtures.h"

namespace vantrel {
namespace {

using ::testing::HasSubstr;
using testing::makeOval;
using testing::makeRectangle;
using testing::makeViewer;
using testing::Scene;

// A failure is expected and not asserted, since an ASSERT cannot leave a function that returns a
// value; the caller then goes on with an empty script. Messages checked below begin with the name
// given here, t.txt.
Script parsed(std::string_view text) {
  ScriptRead read = parseScript(text, "t.txt");
  EXPECT_TRUE(read.script) << (read.errors.empty() ? "" : read.errors[0]);
  return read.script ? *read.script : Script{};
}

// ---------------------------------------------------------------------------------------
// Reading and formatting

TEST(ScriptFormat, CanonicalLinesReadBackToThemselves) {
  // Each line is as formatScriptAction writes it; the second column is what a user may
  // write for the same action.
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"image 6", "  image   6   # the displayed image"},
      {"set useMotionCorrectionCheckBox on", "set useMotionCorrectionCheckBox on"},
      {"set stepSlider -2147483648", "set stepSlider -2147483648"},
      {"set thresholdTextField 37.50", "set thresholdTextField \"37.50\""},
      {"press forwardButton", "press forwardButton#comment"},
      {"select \"Kesto_lesion\"", "select Kesto_lesion"},
      {"select \"3\"", "select \"3\""},
      {"select 3 also", "select 3 also"},
      {"deselect all", "deselect"},
      {"deselect \"all\"", "deselect \"all\""},
      {"select \"a \\\"b\\\" \\\\ c\\nd # e\"", "select \"a \\\"b\\\" \\\\ c\\nd # e\""},
      {"draw rectangle 1.5 -2 0 1e+07", "draw rectangle 1.5 -2.0 0 10000000"},
      {"draw oval 30 30 12 8 \"lesion\"", "draw oval 30 30 12 8 \"lesion\""},
      {"draw pencil 0.1 0.2 5 0 5 5", "draw pencil 0.1 0.2 5 0 5 5"},
  };
  // Quotes carry meaning: select 3 is an index and select "3" a name, deselect all clears the
  // selection and deselect "all" names an ROI. Coordinates are rewritten, so 10000000 becomes
  // 1e+07, whereas a text field keeps its digits, as in 37.50.
  for (const auto& [canonical, written] : lines) {
    const Script script = parsed(written + "\n");
    ASSERT_EQ(script.actions.size(), 1u) << written;
    EXPECT_EQ(formatScriptAction(script.actions[0]), canonical) << written;
    EXPECT_EQ(script.actions[0].line, 1);
  }
  const Script many = parsed("# a comment\n\n   \nimage 1\r\nimage 2");
  ASSERT_EQ(many.actions.size(), 2u);
  EXPECT_EQ(many.actions[0].line, 4);
  EXPECT_EQ(many.actions[1].line, 5);
}

TEST(ScriptFormat, RandomActionsRoundTripExactly) {
  // What a recorder writes must read back to the very same action: doubles of
  // rectangles and floats of pencils to the last bit, any name.
  std::mt19937 random(7);
  std::uniform_real_distribution<double> coordinate(-1e6, 1e6);
  // Starts at 1, as a NUL byte is refused; the rest includes quotes, line ends and bytes that are
  // not valid UTF-8.
  std::uniform_int_distribution<int> byte(1, 255);
  for (int n = 0; n < 300; ++n) {
    ScriptAction a;
    a.line = 1;
    // Of eight actions in a row one is an oval, one a rectangle, two are pencils and four select
    // or deselect. For example, n = 10 gives a Select with also and n = 6 a Deselect.
    switch (n % 4) {
      case 0:
        a.verb = ScriptVerb::Draw;
        a.shape = n % 8 == 0 ? kOvalRoi : kRectangleRoi;
        // Sizes are made positive because a negative width or height is refused, while x and y may
        // be negative.
        a.rect = {coordinate(random), coordinate(random), std::abs(coordinate(random)), std::abs(coordinate(random))};
        break;
      case 1:
        a.verb = ScriptVerb::Draw;
        a.shape = kPencilRoi;
        for (int k = 0; k < 5; ++k) {
          // Narrowed to float before formatting, as pencil points are floats: the text must give
          // back that very float.
          a.points.emplace_back(static_cast<float>(coordinate(random)), static_cast<float>(coordinate(random)));
        }
        break;
      default: {
        a.verb = n % 3 == 0 ? ScriptVerb::Deselect : ScriptVerb::Select;
        std::string name;
        for (int k = 0; k < 12; ++k) name += static_cast<char>(byte(random));
        a.roiName = name;
        a.also = a.verb == ScriptVerb::Select && n % 5 == 0;
      }
    }
    // Quote, hash and backslash have a meaning in a script, and here the backslash stands before a
    // digit: n = 9 gives the name n"#\9, which must not be read as an escape.
    if (a.verb == ScriptVerb::Draw && n % 3 == 0) a.name = "n\"#\\" + std::to_string(n);
    const std::string line = formatScriptAction(a);
    ScriptRead read = parseScript(line, "r");
    ASSERT_TRUE(read.script) << line << ": " << read.errors.at(0);
    ASSERT_EQ(read.script->actions.size(), 1u) << line;
    const ScriptAction& b = read.script->actions[0];
    EXPECT_EQ(b.verb, a.verb);
    EXPECT_EQ(b.shape, a.shape);
    EXPECT_EQ(b.rect, a.rect) << line;
    EXPECT_EQ(b.points, a.points) << line;
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(b.roiName, a.roiName) << line;
    EXPECT_EQ(b.also, a.also);
    EXPECT_EQ(formatScriptAction(b), line);
  }
}

TEST(ScriptRead, RefusesWhatIsWrongWithItsLine) {
  // Each row is a line and a part of its message. Among the limits, 2147483648 is one more than a
  // 32-bit integer holds, and a quoted "on" is refused where a plain on is taken. The last row
  // states its length, 8, so that the NUL after the seven characters stays in the string.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"imag 3", "unknown action \"imag\""},
      {"\"image\" 3", "starts with an action"},
      {"image", "usage: image INDEX"},
      {"image x", "\"x\" is not an image index"},
      {"image 99999999999", "is not an image index"},
      {"set nope on", "has no control \"nope\""},
      {"set thresholdCheckBox maybe", "neither on nor off"},
      {"set thresholdCheckBox \"on\"", "neither on nor off"},
      {"set thresholdCheckBox mixed", "neither on nor off"},
      {"set stepSlider 1.5", "not a whole number"},
      {"set stepSlider 2147483648", "not a whole number"},
      {"set thresholdTextField 1e3", "not a number such as 45"},
      {"set thresholdTextField +3", "not a number such as 45"},
      {"set thresholdTextField .", "not a number such as 45"},
      {"set roiInfo text", "is a text view, which a user does not change"},
      {"set thresholdLabel x", "is a label"},
      {"set forwardButton on", "is a button: use press forwardButton"},
      {"set stepSlider", "usage: set CONTROL VALUE"},
      {"press thresholdCheckBox", "is a check box: use set thresholdCheckBox on|off"},
      {"press stepSlider", "is a slider, not a button"},
      {"press nothing", "buttons: entireSeriesButton"},
      {"select", "usage: select"},
      {"select -1", "counts from 0"},
      {"select a b", "usage: select"},
      {"deselect a b", "usage: deselect"},
      {"select \"open", "not closed"},
      {"select \"a\"b", "followed by a space"},
      {"select \"\\q\"", "unknown escape"},
      {"draw", "usage: draw"},
      {"draw star 1 2", "\"star\" is not a shape"},
      {"draw oval 1 2 3", "usage: draw oval"},
      {"draw rectangle 1 2 -3 4", "cannot be negative"},
      {"draw oval 1 2 3 nan", "not a coordinate"},
      {"draw oval 1 2 3 inf", "not a coordinate"},
      {"draw oval 1e8 0 1 1", "not a coordinate"},
      {"draw oval 0x10 0 1 1", "not a coordinate"},
      {"draw pencil 1", "usage: draw pencil"},
      {"draw pencil \"name\"", "usage: draw pencil"},
      {std::string("image 1\0", 8), "NUL byte"},
  };
  for (const auto& [line, problem] : cases) {
    const ScriptRead read = parseScript("# first\n" + line + "\n", "s.txt");
    EXPECT_FALSE(read.script) << line;
    ASSERT_EQ(read.errors.size(), 1u) << line;
    EXPECT_THAT(read.errors[0], ::testing::StartsWith("s.txt:2: ")) << line;
    EXPECT_THAT(read.errors[0], HasSubstr(problem)) << line;
  }
}

TEST(ScriptRead, ListsEveryProblemUpToALimit) {
  std::string text;
  for (int k = 0; k < 30; ++k) text += "bad\n";
  const ScriptRead read = parseScript(text, "s");
  // Thirty bad lines give 20 messages and a last entry that counts the other 10.
  ASSERT_EQ(read.errors.size(), 21u);
  EXPECT_THAT(read.errors[19], ::testing::StartsWith("s:20: "));
  EXPECT_EQ(read.errors[20], "s: and 10 more problems");
}

TEST(ScriptRead, EchoesOutsideTextEscaped) {
  // A terminal escape, a bidi control or a line end in a word or in the file name
  // reaches the message only as displayText writes it.
  const ScriptRead read = parseScript("image \"\x1b[2J\\n\"\nunknown\xe2\x80\xae\n", "a\nb.txt");
  ASSERT_EQ(read.errors.size(), 2u);
  // The expected text goes through displayText as well, so the test fixes where escaping happens
  // and not what it looks like. The \n inside the script's quoted word is first decoded to a line
  // end, which is then escaped for the message.
  const std::string file = displayText("a\nb.txt");
  EXPECT_EQ(file.find('\n'), std::string::npos);
  EXPECT_EQ(read.errors[0],
            file + ":1: image: \"" + displayText("\x1b[2J\n") + "\" is not an image index (0, 1, 2, ...)");
  EXPECT_THAT(read.errors[1],
              ::testing::StartsWith(file + ":2: unknown action \"" + displayText("unknown\xe2\x80\xae") + "\""));
  for (const std::string& error : read.errors) {
    EXPECT_EQ(error.find('\x1b'), std::string::npos);
    EXPECT_EQ(error.find("\xe2\x80\xae"), std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------
// Checking against the study

TEST(ScriptCheck, RefusesImagesNamesAndHiddenControlsAndChangesNothing) {
  Scene scene(makeViewer({0.0, 0.0, 0.0}));
  scene.add(0, makeRectangle({10, 10, 8, 8}))->setName("a");
  const RoiPtr b = scene.add(0, makeOval({30, 30, 6, 6}), true);
  b->setName("b");
  const Script script = parsed(
      "image 3\n"                    // outside
      "image -1\n"                   // outside
      "select \"c\"\n"               // nobody has that name
      "set thresholdTextField 12\n"  // hidden while the automatic threshold is on
      "set thresholdCheckBox off\n"
      "set thresholdTextField 12\n"  // shown now
      "draw oval 1 1 2 2 \"c\"\n"
      "select \"c\"\n"  // drawn above
      "deselect \"b\"\n"
      "image 2\n"
      "press forwardButton\n"
      "set thresholdCheckBox on\n"
      "press backwardButton\n"
      "set thresholdTextField 3\n");  // hidden again
  const ScriptCheck check = checkScript(script, *scene.viewer);
  ASSERT_EQ(check.errors.size(), 5u);
  EXPECT_THAT(check.errors[0], HasSubstr("t.txt:1: image 3 is outside the series (images 0 to 2)"));
  EXPECT_THAT(check.errors[1], HasSubstr("t.txt:2: image -1"));
  EXPECT_THAT(check.errors[2], HasSubstr("t.txt:3: no ROI is named \"c\" (names: \"a\", \"b\")"));
  EXPECT_THAT(check.errors[3], HasSubstr("t.txt:4: thresholdTextField is hidden"));
  EXPECT_THAT(check.errors[4], HasSubstr("t.txt:14: thresholdTextField is hidden"));
  EXPECT_EQ(check.propagatedFrom, (std::vector<std::int32_t>{2, 2}));
  // The study is as it was.
  EXPECT_EQ(scene.rois(0).size(), 2u);
  EXPECT_EQ(scene.viewer->selectedROIs(), std::vector<RoiPtr>{b});
  EXPECT_EQ(scene.viewer->imageView().curImage(), 0);
  EXPECT_TRUE(scene.alerts.alerts.empty());
}

// ---------------------------------------------------------------------------------------
// Running on the plug-in's window

// Three time points of one slice, two ROIs on image 0: "a" then "b", b selected.
struct Study {
  // The value depends on j and i but not on the image, so the three images are equal and a match
  // between them has the offset (0, 0). At j = 5, i = 5 it is (35 + 15) % 11 = 6, which the
  // gradient case checks.
  Scene scene{
      makeViewer({0.0, 0.0, 0.0}, 32, 32, [](int j, int i) { return static_cast<float>((j * 7 + i * 3) % 11); })};
  HeadlessWindowLoader loader;
  // Built from scene.host and loader, so it must stay declared after both: members are built in
  // that order and destroyed in reverse.
  vantrelFilter filter{scene.host, loader};
  RoiPtr a, b;
  // Null until the constructor has opened the control window, and still null afterwards if the
  // controller holds a window of another class; hence the assertion before the cases run.
  HeadlessWindow* window = nullptr;
  std::optional<std::string> stopped;
  std::vector<int> unselected;

  Study() {
    a = scene.add(0, makeRectangle({10, 10, 8, 8}));
    a->setName("a");
    b = scene.add(0, makeOval({20, 20, 6, 6}), true);
    b->setName("b");
    filter.filterImage("vantrel");
    window = dynamic_cast<HeadlessWindow*>(filter.myController->window());
  }
  void run(std::string_view text) {
    // A new runner for each call, while window and viewer carry over: a second run starts from the
    // state the first one left.
    ScriptRunner runner(scene.host, *window);
    Status done = runner.run(parsed(text));
    // Empty when the script reached its end. An alert is not a stop; alerts are collected in
    // scene.alerts.
    stopped = done ? std::nullopt : std::optional(done.error().message);
    unselected = runner.unselectedPropagations();
  }
  std::vector<RoiPtr> selection() const { return scene.viewer->selectedROIs(); }
  std::string log() { return window->find<TextView>("panelText")->string(); }
  bool hidden(const char* name) { return window->control(name)->isHidden(); }
};

struct RunCase {
  const char* name;
  const char* script;
  std::function<void(Study&)> expect;
};

// GoogleTest finds this by its name and argument type; without it a case would be printed as raw
// bytes.
void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

class ScriptRun : public ::testing::TestWithParam<RunCase> {};

TEST_P(ScriptRun, DoesWhatTheUserWould) {
  Study study;
  ASSERT_NE(study.window, nullptr);
  study.run(GetParam().script);
  GetParam().expect(study);
}

const auto kMoved = [](const RoiPtr& roi, double x, double y) {
  EXPECT_EQ(roi->rect().x, x);
  EXPECT_EQ(roi->rect().y, y);
};

// Each case runs on a new Study: a at (10, 10), b at (20, 20) and selected, image 0 shown, the
// step slider at 3 and the threshold box on. The case's name becomes part of the test's name
// through the function at the end, so it must be unique and hold just letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    ControlWindow, ScriptRun,
    ::testing::Values(
        // Select previous ROI: the one before the selected, wrapping; none selected takes the last.
        RunCase{"SelectPrevious", "press selectROIButton",
                [](Study& s) { EXPECT_EQ(s.selection(), std::vector<RoiPtr>{s.a}); }},
        RunCase{"SelectPreviousWraps", "select 0\npress selectROIButton",
                [](Study& s) { EXPECT_EQ(s.selection(), std::vector<RoiPtr>{s.b}); }},
        RunCase{"SelectPreviousWithoutSelection", "deselect\npress selectROIButton",
                [](Study& s) { EXPECT_EQ(s.selection(), std::vector<RoiPtr>{s.b}); }},
        // Both selected: the walk from the end selects a for b, then b for a.
        RunCase{"SelectPreviousWithBothSelected", "select \"a\" also\npress selectROIButton",
                [](Study& s) { EXPECT_EQ(s.selection(), std::vector<RoiPtr>{s.b}); }},
        RunCase{"SelectPreviousOnAnEmptyImage", "image 1\npress selectROIButton",
                [](Study& s) {
                  ASSERT_EQ(s.scene.alerts.alerts.size(), 1u);
                  EXPECT_EQ(s.scene.alerts.alerts[0].title, "No ROI detected");
                }},
        // Moves: by the slider's step at the press, the way of the button.
        RunCase{"MoveRightByTheStep",
                "select \"a\"\nset stepSlider 5\npress rightButton\nset stepSlider 1\npress upButton",
                [](Study& s) {
                  // a goes 5 to the right and then 1 up, from (10, 10) to (15, 9): up lowers y,
                  // and the step is read at each press. b stays, as select without also replaced
                  // the selection.
                  kMoved(s.a, 15, 9);
                  kMoved(s.b, 20, 20);
                }},
        RunCase{"MoveLeftAndDownAtTheStartingStep", "press leftButton\npress downButton",
                [](Study& s) { kMoved(s.b, 17, 23); }},
        RunCase{"NegativeStepMovesTheOtherWay", "set stepSlider -2\npress upButton",
                [](Study& s) { kMoved(s.b, 20, 22); }},
        // The control window negates the step as a 32-bit integer: -(-2^31) wraps to -2^31.
        RunCase{"SmallestStepWrapsWhenNegated", "set stepSlider -2147483648\npress leftButton\npress upButton",
                [](Study& s) { kMoved(s.b, 20.0 - 2147483648.0, 20.0 - 2147483648.0); }},
        RunCase{"MoveWithoutSelectionSelectsTheLastAndMovesNothing", "deselect \"b\"\npress rightButton",
                [](Study& s) {
                  // Selecting a fallback and moving are kept apart: with no selection the press
                  // does the first alone.
                  kMoved(s.a, 10, 10);
                  kMoved(s.b, 20, 20);
                  EXPECT_EQ(s.selection(), std::vector<RoiPtr>{s.b});
                }},
        RunCase{"MoveMovesTheSelectedNearestTheStart", "select 1\nselect 0 also\npress downButton",
                [](Study& s) {
                  // Both are selected, but a comes first in the list whatever the order of
                  // selecting. It moves by the starting step, from y = 10 to 13, and is the one
                  // left selected.
                  kMoved(s.a, 10, 13);
                  kMoved(s.b, 20, 20);
                  EXPECT_EQ(s.selection(), std::vector<RoiPtr>{s.a});
                }},
        RunCase{"DeleteAll", "image 2\npress deleteAllROIsButton",
                [](Study& s) {
                  for (const RoiList& list : s.scene.viewer->roiList()) EXPECT_TRUE(list.empty());
                  EXPECT_TRUE(s.selection().empty());
                  EXPECT_TRUE(s.scene.alerts.alerts.empty());
                }},
        RunCase{"MoveAfterDeleteAllAlerts", "press deleteAllROIsButton\npress upButton",
                [](Study& s) { EXPECT_EQ(s.scene.alerts.alerts.size(), 1u); }},
        RunCase{"TryGradientOnTheDisplayedImage", "image 1\npress trySobelButton",
                [](Study& s) {
                  EXPECT_EQ(s.log(), "sobel: 25.298222\n");
                  EXPECT_EQ(s.scene.viewer->pixList()[0]->fImage()[5 * 32 + 5], 6.0f);  // untouched
                  EXPECT_EQ(s.scene.viewer->pixList()[1]->fImage()[0], 0.0f);           // border is 0
                }},
        RunCase{"ClearLog",
                "press trySobelButton\npress clearLogButton\npress trySobelButton\npress trySobelButton\npress "
                "clearLogButton",
                [](Study& s) { EXPECT_EQ(s.log(), ""); }},
        // The threshold box shows and hides the manual field and its label.
        RunCase{"ThresholdBoxOffShowsTheField", "set thresholdCheckBox off\nset thresholdTextField 12.50",
                [](Study& s) {
                  EXPECT_FALSE(s.hidden("thresholdTextField"));
                  EXPECT_FALSE(s.hidden("thresholdLabel"));
                  // The field keeps the text as typed, with its final zero, and yields the number
                  // 12.5.
                  EXPECT_EQ(s.window->find<TextField>("thresholdTextField")->stringValue(), "12.50");
                  EXPECT_EQ(s.window->find<TextField>("thresholdTextField")->floatValue(), 12.5f);
                }},
        RunCase{"ThresholdBoxOnAgainHides",
                "set thresholdCheckBox off\nset thresholdCheckBox on\nset thresholdCheckBox on",
                [](Study& s) {
                  // The last line asks for a state the box already has. If every set were one
                  // click, the box would end off and the field would show.
                  EXPECT_TRUE(s.hidden("thresholdTextField"));
                  EXPECT_TRUE(s.hidden("thresholdLabel"));
                }},
        // Propagation: each button the way its identifier says, copies of the selected ROI.
        RunCase{"PropagateFromAnImageWithoutRoisAlerts", "image 1\npress entireSeriesButton",
                [](Study& s) {
                  // An alert, not a stop: the script reaches its end, and the problem is found in
                  // the alert list.
                  EXPECT_EQ(s.stopped, std::nullopt);
                  ASSERT_EQ(s.scene.alerts.alerts.size(), 1u);
                  EXPECT_EQ(s.scene.alerts.alerts[0].title, "No ROI detected");
                }},
        RunCase{"PropagateForward", "press forwardButton",
                [](Study& s) {
                  // One copy on each later image, with b's rectangle. b itself is renamed, because
                  // its name lacks the tag; a name that has it stays, as in
                  // DrawThenPropagateTheDrawnRoi.
                  EXPECT_EQ(s.scene.rois(1).size(), 1u);
                  EXPECT_EQ(s.scene.rois(2).size(), 1u);
                  EXPECT_EQ(s.scene.rois(1)[0]->rect(), s.b->rect());
                  EXPECT_EQ(s.b->name(), "Kesto_260305_1407");
                }},
        RunCase{"PropagateBackwardFromTheFirstMakesNoCopy", "press backwardButton",
                [](Study& s) {
                  // Image 0 is the first time point, so nothing lies before it to copy to.
                  EXPECT_TRUE(s.scene.rois(1).empty());
                  EXPECT_TRUE(s.scene.rois(2).empty());
                }},
        RunCase{"PropagateWithMotionCorrectionLogsTheMatch",
                "set useMotionCorrectionCheckBox on\nset thresholdCheckBox off\nset thresholdTextField 5\npress "
                "forwardButton",
                [](Study& s) {
                  EXPECT_THAT(s.log(), HasSubstr("Corresponding offset vector: (0, 0)"));
                  EXPECT_EQ(s.scene.rois(2).size(), 1u);
                }},
        RunCase{"PropagateWithNothingSelectedIsTold", "deselect all\nimage 0\npress forwardButton",
                [](Study& s) {
                  // 3 is the script line of the press. No copy is made, yet afterwards b, the last
                  // ROI, is selected, just as after a move without a selection.
                  EXPECT_EQ(s.unselected, std::vector<int>{3});
                  EXPECT_TRUE(s.scene.rois(1).empty());
                  EXPECT_EQ(s.selection(), std::vector<RoiPtr>{s.b});
                }},
        // The viewer's tools: drawing adds to the displayed image and selects only the new ROI.
        RunCase{"DrawEachShape",
                "image 2\ndraw rectangle 1 2 3 4 \"r\"\ndraw oval 10 10 4 6\ndraw pencil 1 1 5 1 5 5 \"p\"",
                [](Study& s) {
                  // The list keeps the order of drawing. An oval drawn without a name has an empty
                  // one, and the pencil's six numbers are three points, the third at (5, 5). Each
                  // drawing takes over the selection, so the pencil has it at the end.
                  const RoiList& list = s.scene.rois(2);
                  ASSERT_EQ(list.size(), 3u);
                  EXPECT_EQ(list[0]->type(), kRectangleRoi);
                  EXPECT_EQ(list[0]->rect(), (Rect2D{1, 2, 3, 4}));
                  EXPECT_EQ(list[0]->name(), "r");
                  EXPECT_EQ(list[1]->type(), kOvalRoi);
                  EXPECT_EQ(list[1]->name(), "");
                  EXPECT_EQ(list[2]->type(), kPencilRoi);
                  ASSERT_EQ(list[2]->points().size(), 3u);
                  EXPECT_EQ(list[2]->points()[2]->y(), 5.0f);
                  EXPECT_EQ(s.selection(), std::vector<RoiPtr>{list[2]});
                }},
        RunCase{"DrawThenPropagateTheDrawnRoi", "draw rectangle 2 2 4 4 \"Kesto_drawn\"\npress entireSeriesButton",
                [](Study& s) {
                  ASSERT_EQ(s.scene.rois(2).size(), 1u);
                  EXPECT_EQ(s.scene.rois(2)[0]->name(), "Kesto_drawn");
                  EXPECT_EQ(s.scene.rois(2)[0]->rect(), (Rect2D{2, 2, 4, 4}));
                }},
        RunCase{"SelectAndDeselect", "select \"a\"\nselect \"b\" also\ndeselect \"a\"",
                [](Study& s) { EXPECT_EQ(s.selection(), std::vector<RoiPtr>{s.b}); }},
        // A line the viewer cannot do stops the script there.
        RunCase{"NoSuchRoiOnTheDisplayedImageStops",
                "press trySobelButton\nimage 1\nselect \"a\"\npress trySobelButton",
                [](Study& s) {
                  EXPECT_EQ(s.stopped, "t.txt:3: image 1 has no ROI named \"a\" (it has 0 ROIs)");
                  EXPECT_EQ(s.log(), "sobel: 25.298222\n");
                }},
        RunCase{"IndexPastTheListStops", "select 2",
                [](Study& s) { EXPECT_EQ(s.stopped, "t.txt:1: image 0 has no ROI 2 (it has 2 ROIs)"); }},
        RunCase{
            "HiddenFieldStops", "set thresholdTextField 3",
            [](Study& s) { EXPECT_THAT(s.stopped.value_or(""), HasSubstr("t.txt:1: thresholdTextField is hidden")); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptRunCheckBox, FromMixedOffTakesTwoClicksAndEachRunsTheAction) {
  Study study;
  auto* box = study.window->find<CheckBox>("thresholdCheckBox");
  // Mixed is set in code, as a script cannot ask for it. From there one click gives on and the
  // next off, so set off clicks twice and set on once.
  box->setState(kMixedState);
  study.run("set thresholdCheckBox off");
  EXPECT_EQ(box->state(), kOffState);
  EXPECT_FALSE(study.hidden("thresholdTextField"));  // the last click's action showed it
  box->setState(kMixedState);
  study.run("set thresholdCheckBox on");
  EXPECT_EQ(box->state(), kOnState);
  EXPECT_TRUE(study.hidden("thresholdTextField"));
}

TEST(ScriptRunViewer, WithoutAViewerTheViewerLinesStop) {
  Study study;
  study.scene.host.viewers().close(study.scene.viewer);
  study.run("set stepSlider 4\nselect 0");
  EXPECT_EQ(study.stopped, "t.txt:2: no viewer is open");
  EXPECT_EQ(study.window->find<Slider>("stepSlider")->integerValue(), 4);
}

TEST(ScriptRunSlider, AValueBuiltInCodeThatIsNotAWholeNumberStopsAndChangesNothing) {
  Study study;
  ASSERT_NE(study.window, nullptr);
  Slider* slider = study.window->find<Slider>("stepSlider");
  const std::int32_t before = slider->integerValue();
  ScriptRunner runner(study.scene.host, *study.window);
  // parseScript refuses such values, but an action built in code does not pass through it, so the
  // runner checks again. The whole text has to be a number: "4x" and " 4" fail for one character,
  // and 2147483648 lies just past a 32-bit integer.
  for (const char* value : {"", "abc", "4x", " 4", "2147483648", "1.5"}) {
    ScriptAction a;
    a.verb = ScriptVerb::Set;
    a.control = "stepSlider";
    a.value = value;
    const Status done = runner.runAction(a);
    ASSERT_FALSE(done) << value;
    // The action was given no line and the runner no file name, so the message begins with script
    // and 0.
    EXPECT_EQ(done.error().message, "script:0: set stepSlider: \"" + std::string(value) + "\" is not a whole number");
    EXPECT_EQ(done.error().status, kExitScriptStopped);
    EXPECT_EQ(slider->integerValue(), before) << value;
  }
}

TEST(WindowState, EveryControlItsValueAndTheHiddenOnes) {
  Study study;
  study.run(
      "set thresholdCheckBox off\nset thresholdTextField 12.5\nset stepSlider 7\nset useSobelCheckBox on\npress "
      "selectROIButton");
  const auto state = nlohmann::json::parse(formatWindowState(*study.window, guiControllerInterface()));
  // Empty because the script switched the threshold box off, which shows the label and the field;
  // switching it on again below hides both.
  EXPECT_EQ(state["hidden"], nlohmann::json::array());
  EXPECT_EQ(state["readOut"], study.window->find<TextView>("roiInfo")->string());
  EXPECT_THAT(state["readOut"].get<std::string>(), ::testing::StartsWith("offset: ("));
  EXPECT_EQ(state["controls"]["thresholdTextField"]["text"], "12.5");
  EXPECT_EQ(state["controls"]["stepSlider"]["value"], 7);
  EXPECT_EQ(state["controls"]["useSobelCheckBox"]["state"], "on");
  EXPECT_EQ(state["controls"]["useMotionCorrectionCheckBox"]["state"], "off");
  EXPECT_EQ(state["controls"]["forwardButton"]["identifier"], "forward");
  // One entry for each control of the interface description, so a control left out of the output
  // changes the count.
  EXPECT_EQ(state["controls"].size(), guiControllerInterface().controls.size());
  study.run("set thresholdCheckBox on");
  const auto hidden = nlohmann::json::parse(formatWindowState(*study.window, guiControllerInterface()))["hidden"];
  EXPECT_EQ(hidden, (nlohmann::json{"thresholdLabel", "thresholdTextField"}));
}

}  // namespace
}  // namespace vantrel
