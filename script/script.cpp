/*
 * Reads scripts of one action per line, checks them against an open study and plays them on the
 * control window and the front viewer. parseScript splits lines into words and hands them to the
 * matching entry of kVerbRules; the same table serves writing an action back, checking it and
 * running it. checkScript walks the actions in order and carries forward what earlier lines leave:
 * ROI names, the displayed image, and the settings, which it replays on a scratch window. A check
 * collects problems and goes on, while ScriptRunner stops at the first line that cannot be done.
 */
#include "script/script.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <limits>
#include <set>

#include "base/display_text.h"
#include "exchange/roi_document.h"
#include "host/numbers.h"
#include "host/roi_family.h"
#include "plugin/GUIcontroller.h"
#include "plugin/GUIcontroller_interface.h"

namespace vantrel {

namespace {

// ---------------------------------------------------------------------------------------
// Words, numbers and messages

struct Token {
  // The text after escapes are resolved. The quoted flag is kept because it changes the meaning:
  // select 3 takes the ROI at place 3, select "3" the ROI with that name.
  std::string text;
  bool quoted = false;
};

// A line's words: the verb, then its arguments.
using Words = std::vector<Token>;

// Splits a line into words and quoted strings; a `#` outside quotes ends it.
Status tokenize(std::string_view line, Words& tokens) {
  std::size_t k = 0;
  // A carriage return counts as space, so files with CRLF line ends read the same as those with
  // LF.
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (k < line.size()) {
    if (isSpace(line[k])) {
      ++k;
      continue;
    }
    // Reached between words; the loop for plain words below also stops at #, so ab#c gives the
    // word ab.
    if (line[k] == '#') break;
    Token token;
    if (line[k] == '"') {
      token.quoted = true;
      ++k;
      bool closed = false;
      while (k < line.size()) {
        const char c = line[k++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash that is the last character of the line falls through as plain text, and the
        // line is then refused because the quote is not closed.
        if (c == '\\' && k < line.size()) {
          const char e = line[k++];
          switch (e) {
            case 'n':
              token.text += '\n';
              break;
            case 't':
              token.text += '\t';
              break;
            case 'r':
              token.text += '\r';
              break;
            case '"':
            case '\\':
              token.text += e;
              break;
            default:
              // Refused rather than kept as it stands, so that a mistyped escape cannot quietly
              // change a name.
              return refused("unknown escape \\" + displayText(std::string_view(&e, 1)) +
                             " in a quoted text (use \\\" \\\\ \\n \\t \\r)");
          }
          continue;
        }
        token.text += c;
      }
      if (!closed) return refused("a quoted text is not closed");
      // Keeps "a"b from being read as two words.
      if (k < line.size() && !isSpace(line[k]) && line[k] != '#') {
        return refused("a quoted text must be followed by a space");
      }
    } else {
      while (k < line.size() && !isSpace(line[k]) && line[k] != '#') token.text += line[k++];
    }
    tokens.push_back(std::move(token));
  }
  return {};
}

// The whole of `text` as an int32: nothing before or after the number.
std::optional<std::int32_t> wholeNumber(std::string_view text) {
  std::int32_t value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // from_chars stops at the first character it cannot use, so the end has to be compared too: 12x
  // is refused. So is 3000000000, which does not fit, and so are a leading space or plus sign.
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::int32_t> parseInt32(const Token& token) {
  // A quoted number is text, which lets an ROI be called "3".
  if (token.quoted) return std::nullopt;
  return wholeNumber(token.text);
}

std::optional<double> parseCoordinate(const Token& token) {
  if (token.quoted || token.text.empty()) return std::nullopt;
  double value = 0.0;
  const char* end = token.text.data() + token.text.size();
  auto [ptr, ec] = std::from_chars(token.text.data(), end, value);
  // from_chars also reads inf and nan, hence the test for a finite value before the range test.
  if (ec != std::errc{} || ptr != end || !std::isfinite(value) || std::abs(value) > kMaxDocumentCoordinate) {
    return std::nullopt;
  }
  return value;
}

// What a user can type into the threshold field and have read as that number: digits
// with an optional minus sign and fraction, as the field reads them.
bool isTypedNumber(std::string_view text) {
  // Digits on both sides of the point are counted together, so 5. and .5 pass while a lone minus
  // sign or point does not. Exponents such as 1e3 are refused.
  std::size_t k = 0, digits = 0;
  if (k < text.size() && text[k] == '-') ++k;
  while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k, ++digits;
  if (k < text.size() && text[k] == '.') {
    ++k;
    while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k, ++digits;
  }
  return digits > 0 && k == text.size();
}

// A text as a script writes it, for the reader to read back.
std::string quote(std::string_view text) {
  // Escapes exactly the characters that tokenize resolves; a new escape has to be added in both
  // places.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

// A text from the script or a document as a message shows it, between quotes.
std::string shown(std::string_view text) { return "\"" + displayText(text) + "\""; }

// to_chars gives the shortest text that reads back as the same value of type T. A float 0.1 is
// therefore written as 0.1, not with the extra digits it would show as a double. The buffer is
// longer than any such text for float or double.
template <typename T>
std::string shortest(T value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc{} ? std::string(buffer, end) : std::string("0");
}

const char* kindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::TextView:
      return "text view";
    case ControlKind::Slider:
      return "slider";
    case ControlKind::Label:
      return "label";
    case ControlKind::TextField:
      return "text field";
    case ControlKind::CheckBox:
      return "check box";
    case ControlKind::Button:
      return "button";
  }
  // Reached only for a value that is none of the enumerators.
  return "control";
}

std::string controlNames(ControlKind kind) {
  std::string names;
  for (const auto& d : guiControllerInterface().controls) {
    if (d.kind != kind) continue;
    names += (names.empty() ? "" : ", ") + std::string(d.name);
  }
  return names;
}

// Builds the "source:line: " prefix that scriptProblems later reads back to sort messages, so the
// two have to change together.
std::string at(std::string_view source, int line, const std::string& what) {
  return std::string(source) + ":" + std::to_string(line) + ": " + what;
}

// Most problems a refused script lists; the rest are counted.
constexpr std::size_t kMaxListedErrors = 20;

// Drops messages past the limit without a word, so the callers keep their own count: with 25
// problems, 20 are listed and a closing line says "and 5 more problems".
void addError(std::vector<std::string>& errors, std::string message) {
  if (errors.size() < kMaxListedErrors) errors.push_back(std::move(message));
}

bool isPropagationButton(std::string_view name) {
  // Recognised by the action the button sends rather than by its name, so several buttons may
  // qualify.
  const ControlDescription* d = findControl(guiControllerInterface(), name);
  return d && d->kind == ControlKind::Button && d->action == "propagateROIinSeries";
}

// A mixed box counts as not on, which is why a click turns it on.
bool isOn(const CheckBox& box) { return box.state() == kOnState; }

// ---------------------------------------------------------------------------------------
// What the verbs work on while a script is checked and while it runs

// The check's walk through a script: the state the earlier lines leave.
struct Checking {
  Checking(const ViewerController& v, std::string_view s, ScriptCheck& c) : viewer(v), source(s), check(c) {}

  const ViewerController& viewer;
  std::string_view source;
  ScriptCheck& check;
  // Counts every problem, also those addError leaves out of the list.
  std::size_t errorCount = 0;
  std::set<std::string> names;  // of the ROIs that a select may name
  Window* window = nullptr;     // the scratch window the settings are replayed on
  // Runs set lines on the scratch window; checkScript sets it together with window.
  ScriptRunner* scratch = nullptr;
  // The image that the lines so far leave on display, as an index into the series.
  std::int32_t displayed = 0;

  void fail(int line, const std::string& what) {
    ++errorCount;
    addError(check.errors, at(source, line, what));
  }
};

// The runner's host and window, and what it records.
struct Running {
  Host& host;
  Window& window;
  // Line numbers of propagation presses made while the displayed image had ROIs but none selected.
  std::vector<int>& unselected;
  // The ROIs drawn so far, in script order.
  std::vector<RoiPtr>& drawn;
  std::string_view source;

  // A line that could not be done stops the script.
  Error stop(const ScriptAction& a, const std::string& what) const {
    return {at(source, a.line, what), kExitScriptStopped};
  }
};

// set and press: the control, if a user can reach it now.
Result<Control*> reachableControl(const ScriptAction& a, const Running& r) {
  Control* control = r.window.control(a.control);
  if (!control) return r.stop(a, "the control window has no control " + shown(a.control));
  // Asked at each line, because an earlier line may have shown or hidden the control.
  if (control->isHidden()) return r.stop(a, a.control + " is hidden, so a user cannot reach it");
  return control;
}

// set and press in the check: false (and a problem) when the control is hidden.
bool reachableInCheck(const ScriptAction& a, Checking& c) {
  // Without a window, or for a name the window does not know, the line passes here: parsing has
  // already refused unknown controls.
  Control* control = c.window ? c.window->control(a.control) : nullptr;
  if (control && control->isHidden()) {
    // rfind from position 0 tests whether the name begins with "threshold"; those controls get the
    // hint about the check box.
    c.fail(a.line, a.control + " is hidden at this point of the script, so a user cannot reach it" +
                       (a.control.rfind("threshold", 0) == 0 ? " (it shows while thresholdCheckBox is off)" : ""));
    return false;
  }
  return true;
}

Result<ViewerPtr> frontViewer(const ScriptAction& a, const Running& r) {
  ViewerPtr viewer = r.host.viewers().frontMostDisplayed2DViewer();
  if (!viewer) return r.stop(a, "no viewer is open");
  return viewer;
}

// The displayed image of the front viewer and its ROIs: what draw, select and deselect change.
struct Displayed {
  ViewerPtr viewer;
  std::int32_t current = 0;
  // Points into the viewer's own lists, so adding to it changes the viewer.
  RoiList* list = nullptr;
};

Result<Displayed> displayedImage(const ScriptAction& a, const Running& r) {
  Result<ViewerPtr> viewer = frontViewer(a, r);
  if (!viewer) return std::move(viewer).error();
  const std::size_t count = (*viewer)->pixList().size();
  const std::int32_t current = (*viewer)->imageView().curImage();
  // The sign is tested first, since a negative index cast to size_t would become a huge number. A
  // place in the series without an image is refused as well.
  if (current < 0 || static_cast<std::size_t>(current) >= count ||
      !(*viewer)->pixList()[static_cast<std::size_t>(current)]) {
    return r.stop(a, "the displayed image is not in the series");
  }
  // Relies on the ROI lists running parallel to the images, so that one index serves both.
  return Displayed{*viewer, current, &(*viewer)->roiList()[static_cast<std::size_t>(current)]};
}

// ---------------------------------------------------------------------------------------
// The verbs: each reads its line, writes it back, checks it against the study and runs it.

// image INDEX: shows that image of the series.
struct ImageVerb {
  static constexpr ScriptVerb kVerb = ScriptVerb::Image;
  static constexpr const char* kWord = "image";

  static Status parse(const Words& t, ScriptAction& a) {
    if (t.size() != 2) return refused("usage: image INDEX");
    auto index = parseInt32(t[1]);
    // Only the form is judged here, and -1 passes; the range depends on the study and is left to
    // check and run.
    if (!index) return refused("image: " + shown(t[1].text) + " is not an image index (0, 1, 2, ...)");
    a.image = *index;
    return {};
  }

  static std::string format(const ScriptAction& a) { return "image " + std::to_string(a.image); }

  static void check(const ScriptAction& a, Checking& c) {
    const std::size_t count = c.viewer.pixList().size();
    if (a.image < 0 || static_cast<std::size_t>(a.image) >= count ||
        !c.viewer.pixList()[static_cast<std::size_t>(a.image)]) {
      // An empty series is written as "0 to 0", because count - 1 would wrap round to a huge
      // number.
      c.fail(a.line, "image " + std::to_string(a.image) + " is outside the series (images 0 to " +
                         std::to_string(count == 0 ? 0 : count - 1) + ")");
    } else {
      // An index outside the series leaves the displayed image as it was, so later lines are
      // checked against the last good one.
      c.displayed = a.image;
    }
  }

  static Status run(const ScriptAction& a, Running& r) {
    Result<ViewerPtr> viewer = frontViewer(a, r);
    if (!viewer) return std::move(viewer).error();
    // Tested again, because an action can be run without having gone through checkScript.
    if (a.image < 0 || static_cast<std::size_t>(a.image) >= (*viewer)->pixList().size()) {
      return r.stop(a, "image " + std::to_string(a.image) + " is outside the series");
    }
    (*viewer)->setDisplayedImage(a.image);
    (*viewer)->needsDisplayUpdate();
    return {};
  }
};

// set CONTROL VALUE: a check box on or off, a slider's whole number, a field's typed number.
struct SetVerb {
  static constexpr ScriptVerb kVerb = ScriptVerb::Set;
  static constexpr const char* kWord = "set";

  static Status parse(const Words& t, ScriptAction& a) {
    if (t.size() != 3) return refused("usage: set CONTROL VALUE");
    a.control = t[1].text;
    // The kind of the control decides which values are allowed, so the control is looked up before
    // the value is read.
    const ControlDescription* d = findControl(guiControllerInterface(), a.control);
    if (!d) {
      return refused("set: the control window has no control " + shown(a.control) + " (check boxes: " +
                     controlNames(ControlKind::CheckBox) + "; sliders: " + controlNames(ControlKind::Slider) +
                     "; text fields: " + controlNames(ControlKind::TextField) + ")");
    }
    a.value = t[2].text;
    switch (d->kind) {
      case ControlKind::CheckBox:
        // The words have to be bare: a quoted "on" is refused.
        if (t[2].quoted || (a.value != "on" && a.value != "off")) {
          return refused("set " + a.control + ": " + shown(a.value) + " is neither on nor off");
        }
        return {};
      case ControlKind::Slider:
        if (!parseInt32(t[2])) return refused(notWholeNumber(a));
        return {};
      case ControlKind::TextField:
        // Unlike the other two kinds, a field accepts its number in quotes, as the user would be
        // typing text.
        if (!isTypedNumber(a.value)) {
          return refused("set " + a.control + ": " + shown(a.value) + " is not a number such as 45 or 12.5");
        }
        return {};
      case ControlKind::Button:
        return refused("set: " + a.control + " is a button: use press " + a.control);
      case ControlKind::TextView:
      case ControlKind::Label:
        return refused("set: " + a.control + " is a " + kindName(d->kind) + ", which a user does not change");
    }
    return {};
  }

  // The value is kept as written and is on, off or a number once parsed, so it needs no quotes
  // here.
  static std::string format(const ScriptAction& a) { return "set " + a.control + " " + a.value; }

  // Replayed on the scratch window, as later lines find the window as this one leaves it.
  static void check(const ScriptAction& a, Checking& c) {
    // A line already reported as hidden is not replayed. The result is dropped, as the replay
    // serves only to bring the scratch window to the state that later lines will meet.
    if (reachableInCheck(a, c) && c.window) (void)c.scratch->runAction(a, c.source);
  }

  // Works by the type of the live control, not by its description. Each branch changes the value
  // and then sends the control's action, as a user's edit would.
  static Status run(const ScriptAction& a, Running& r) {
    Result<Control*> control = reachableControl(a, r);
    if (!control) return std::move(control).error();
    if (auto* box = dynamic_cast<CheckBox*>(*control)) {
      // Clicked until it shows the wanted state: from mixed, off takes two clicks.
      const int wanted = a.value == "on" ? kOnState : kOffState;
      // A box that already shows the wanted state gets no click, so its action is not sent.
      for (int clicks = 0; box->state() != wanted && clicks < 2; ++clicks) clickCheckBox(*box);
    } else if (auto* slider = dynamic_cast<Slider*>(*control)) {
      // An action built in code has not been through the reader.
      const std::optional<std::int32_t> value = wholeNumber(a.value);
      if (!value) return r.stop(a, notWholeNumber(a));
      slider->setIntValue(*value);
      slider->sendAction();
    } else if (auto* field = dynamic_cast<TextField*>(*control)) {
      field->setStringValue(a.value);
      field->sendAction();
    } else {
      return r.stop(a, a.control + " cannot be set");
    }
    return {};
  }

  // Shared by parse and run, so the same mistake is worded alike in both.
  static std::string notWholeNumber(const ScriptAction& a) {
    return "set " + a.control + ": " + shown(a.value) + " is not a whole number";
  }
};

// press BUTTON: a click on a button.
struct PressVerb {
  static constexpr ScriptVerb kVerb = ScriptVerb::Press;
  static constexpr const char* kWord = "press";

  static Status parse(const Words& t, ScriptAction& a) {
    if (t.size() != 2) return refused("usage: press BUTTON");
    a.control = t[1].text;
    const ControlDescription* d = findControl(guiControllerInterface(), a.control);
    if (!d) {
      return refused("press: the control window has no control " + shown(a.control) +
                     " (buttons: " + controlNames(ControlKind::Button) + ")");
    }
    // A check box could be clicked too, but a click depends on the state before it; the message
    // points to set, which names the state wanted.
    if (d->kind == ControlKind::Button) return {};
    if (d->kind == ControlKind::CheckBox) {
      return refused("press: " + a.control + " is a check box: use set " + a.control + " on|off");
    }
    return refused("press: " + a.control + " is a " + kindName(d->kind) + ", not a button");
  }

  static std::string format(const ScriptAction& a) { return "press " + a.control; }

  static void check(const ScriptAction& a, Checking& c) {
    // Notes one entry for each propagation press, with the image that the image lines before it
    // have brought up. The press itself is not replayed on the scratch window.
    if (reachableInCheck(a, c) && isPropagationButton(a.control)) c.check.propagatedFrom.push_back(c.displayed);
  }

  static Status run(const ScriptAction& a, Running& r) {
    Result<Control*> control = reachableControl(a, r);
    if (!control) return std::move(control).error();
    if (!dynamic_cast<Button*>(*control)) return r.stop(a, a.control + " is not a button");
    // This look at the selection has to come before sendAction, because the press itself can
    // change what is selected.
    if (isPropagationButton(a.control)) {
      // As the plug-in decides: a non-empty list of the displayed image without a
      // selected ROI makes the press select the last ROI and stop.
      if (const ViewerPtr viewer = r.host.viewers().frontMostDisplayed2DViewer()) {
        const std::int32_t current = viewer->imageView().curImage();
        if (current >= 0 && static_cast<std::size_t>(current) < viewer->roiList().size()) {
          const RoiList& list = viewer->roiList()[static_cast<std::size_t>(current)];
          if (!list.empty() &&
              std::none_of(list.begin(), list.end(), [&](const RoiPtr& roi) { return viewer->isSelected(roi); })) {
            // The line is only recorded here; the press still goes ahead below.
            r.unselected.push_back(a.line);
          }
        }
      }
    }
    // The copies join their source's family, which the plug-in knows nothing of.
    ViewerPtr viewer = isPropagationButton(a.control) ? r.host.viewers().frontMostDisplayed2DViewer() : nullptr;
    // The source, the ROIs present and the source's name are all taken before the press.
    // Afterwards the copies are already among the ROIs, and without the earlier set joinCopies
    // could not tell new from old.
    const RoiPtr source = viewer ? propagationSource(*viewer) : nullptr;
    const std::set<const ROI*> before = source ? roisOf(*viewer) : std::set<const ROI*>{};
    const std::string sourceName = source ? source->name() : std::string();
    (*control)->sendAction();
    // Skipped when there was no viewer or no source, since then there is no family to join.
    if (source) joinCopies(*viewer, *source, before, sourceName);
    return {};
  }
};

// select and deselect name an ROI of the displayed image, by name or by its place.
struct RoiVerbs {
  static Status parse(bool select, const Words& t, ScriptAction& a) {
    // The number of arguments after the verb; parseLine guarantees that the verb itself is there.
    std::size_t n = t.size() - 1;
    // Only the bare word counts: select "a" "also" keeps two arguments and is refused below.
    if (select && n == 2 && !t[2].quoted && t[2].text == "also") {
      a.also = true;
      n = 1;
    }
    // Leaves both the name and the index unset, which run and format take to mean every ROI. A
    // quoted "all" goes on and names an ROI called all.
    if (!select && (n == 0 || (n == 1 && !t[1].quoted && t[1].text == "all"))) return {};
    if (n != 1) {
      return refused(select ? "usage: select \"NAME\"|INDEX [also]" : "usage: deselect [\"NAME\"|INDEX|all]");
    }
    // A bare number is a place in the list; anything else, quoted or not, is a name.
    if (auto index = parseInt32(t[1])) {
      if (*index < 0) return refused(t[0].text + ": an ROI index counts from 0");
      a.roiIndex = *index;
    } else {
      a.roiName = t[1].text;
    }
    return {};
  }

  static std::string format(const char* word, const ScriptAction& a) {
    std::string line = std::string(word) + " ";
    if (a.roiName) {
      line += quote(*a.roiName);
    } else if (a.roiIndex) {
      line += std::to_string(*a.roiIndex);
    } else {
      line += "all";
    }
    return a.also ? line + " also" : line;
  }

  static void check(const ScriptAction& a, Checking& c) {
    // Names are checked against those of all images and of earlier draw lines, not against the
    // displayed image alone. Indexes are not checked here; run settles both on the image then
    // displayed.
    if (!a.roiName || c.names.contains(*a.roiName)) return;
    std::string known;
    std::size_t listed = 0;
    for (const std::string& name : c.names) {
      if (name.empty()) continue;
      // Ten names are enough for a hint; an eleventh is replaced by dots.
      if (++listed > 10) {
        known += ", ...";
        break;
      }
      known += (known.empty() ? "" : ", ") + shown(name);
    }
    c.fail(a.line, "no ROI is named " + shown(*a.roiName) +
                       (known.empty() ? " (the ROIs have no names)" : " (names: " + known + ")"));
  }

  // Neither a name nor an index deselects every ROI.
  static Status run(bool select, const ScriptAction& a, Running& r) {
    Result<Displayed> shownImage = displayedImage(a, r);
    if (!shownImage) return std::move(shownImage).error();
    const ViewerPtr& viewer = shownImage->viewer;
    const RoiList& list = *shownImage->list;
    // Only deselect can parse to this state, because select refuses a line without an ROI.
    if (!a.roiName && !a.roiIndex) {
      viewer->deselectAll();
      viewer->needsDisplayUpdate();
      return {};
    }
    RoiPtr roi;
    if (a.roiIndex) {
      // An index past the end leaves roi null for the message below. A negative one from an action
      // built in code does the same, as the cast makes it huge.
      if (static_cast<std::size_t>(*a.roiIndex) < list.size()) roi = list[static_cast<std::size_t>(*a.roiIndex)];
    } else {
      // When several ROIs share the name, the first in the list is taken; the others can be
      // reached by index.
      auto it = std::find_if(list.begin(), list.end(), [&](const RoiPtr& each) { return each->name() == *a.roiName; });
      if (it != list.end()) roi = *it;
    }
    if (!roi) {
      const std::string reference =
          a.roiName ? "ROI named " + shown(*a.roiName) : "ROI " + std::to_string(a.roiIndex.value_or(0));
      return r.stop(a, "image " + std::to_string(shownImage->current) + " has no " + reference + " (it has " +
                           std::to_string(list.size()) + (list.size() == 1 ? " ROI)" : " ROIs)"));
    }
    if (select) {
      // The second argument says whether this ROI replaces the selection: true for a plain select,
      // false with also.
      viewer->selectROI(roi, !a.also);
    } else {
      viewer->deselectROI(roi);
    }
    viewer->needsDisplayUpdate();
    return {};
  }
};

// select "NAME"|INDEX [also]: a click on the ROI, a shift-click with also.
struct SelectVerb {
  static constexpr ScriptVerb kVerb = ScriptVerb::Select;
  static constexpr const char* kWord = "select";
  static Status parse(const Words& t, ScriptAction& a) { return RoiVerbs::parse(true, t, a); }
  static std::string format(const ScriptAction& a) { return RoiVerbs::format(kWord, a); }
  static void check(const ScriptAction& a, Checking& c) { RoiVerbs::check(a, c); }
  static Status run(const ScriptAction& a, Running& r) { return RoiVerbs::run(true, a, r); }
};

// deselect ["NAME"|INDEX|all]: one ROI, or every ROI, no longer selected.
struct DeselectVerb {
  static constexpr ScriptVerb kVerb = ScriptVerb::Deselect;
  static constexpr const char* kWord = "deselect";
  static Status parse(const Words& t, ScriptAction& a) { return RoiVerbs::parse(false, t, a); }
  static std::string format(const ScriptAction& a) { return RoiVerbs::format(kWord, a); }
  static void check(const ScriptAction& a, Checking& c) { RoiVerbs::check(a, c); }
  static Status run(const ScriptAction& a, Running& r) { return RoiVerbs::run(false, a, r); }
};

// draw rectangle|oval|pencil ... ["NAME"]: a new ROI on the displayed image.
struct DrawVerb {
  static constexpr ScriptVerb kVerb = ScriptVerb::Draw;
  static constexpr const char* kWord = "draw";

  static Status parse(const Words& t, ScriptAction& a) {
    std::size_t end = t.size();
    // A quoted last word is the name and is taken off before the numbers are read. The test for
    // more than two words keeps the shape itself from being taken as a name.
    if (end > 2 && t[end - 1].quoted) {
      a.name = t[end - 1].text;
      --end;
    }
    if (t.size() < 2) return refused("usage: draw rectangle|oval|pencil ...");
    const std::string& shape = t[1].text;
    std::vector<double> numbers;
    for (std::size_t k = 2; k < end; ++k) {
      auto value = parseCoordinate(t[k]);
      if (!value) {
        return refused("draw: " + shown(t[k].text) + " is not a coordinate (a number within " +
                       shortest(kMaxDocumentCoordinate) + " pixels)");
      }
      numbers.push_back(*value);
    }
    if (shape == "rectangle" || shape == "oval") {
      a.shape = shape == "oval" ? kOvalRoi : kRectangleRoi;
      const char* usage = shape == "oval" ? "usage: draw oval CENTRE_X CENTRE_Y WIDTH HEIGHT [\"NAME\"]"
                                          : "usage: draw rectangle LEFT TOP WIDTH HEIGHT [\"NAME\"]";
      // Both shapes take four numbers, but the first two are a corner for the rectangle and the
      // centre for the oval, which is how the ROI code reads rect for each type.
      if (numbers.size() != 4) return refused(usage);
      if (numbers[2] < 0 || numbers[3] < 0) return refused("draw " + shape + ": width and height cannot be negative");
      a.rect = {numbers[0], numbers[1], numbers[2], numbers[3]};
      return {};
    }
    if (shape == "pencil") {
      a.shape = kPencilRoi;
      // The numbers come in pairs: 6 make three points, 5 are refused. One or two points are
      // accepted, though such a pencil contains no pixel.
      if (numbers.empty() || numbers.size() % 2 != 0) return refused("usage: draw pencil X1 Y1 X2 Y2 ... [\"NAME\"]");
      if (numbers.size() / 2 > kMaxPencilPoints) {
        return refused("draw pencil: more than " + std::to_string(kMaxPencilPoints) + " points");
      }
      for (std::size_t k = 0; k < numbers.size(); k += 2) {
        a.points.emplace_back(narrowToFloat(numbers[k]), narrowToFloat(numbers[k + 1]));
      }
      return {};
    }
    return refused("draw: " + shown(shape) + " is not a shape (rectangle, oval or pencil)");
  }

  static std::string format(const ScriptAction& a) {
    std::string line = "draw ";
    if (a.shape == kPencilRoi) {
      line += "pencil";
      // The points are stored as floats, so shortest writes them in float precision.
      for (const auto& [x, y] : a.points) line += " " + shortest(x) + " " + shortest(y);
    } else {
      line += a.shape == kOvalRoi ? "oval" : "rectangle";
      for (double v : {a.rect.x, a.rect.y, a.rect.width, a.rect.height}) line += " " + shortest(v);
    }
    // An empty name is left out, which reads back as the same empty name.
    return a.name.empty() ? line : line + " " + quote(a.name);
  }

  // Later lines may select the drawn ROI by its name.
  static void check(const ScriptAction& a, Checking& c) { c.names.insert(a.name); }

  static Status run(const ScriptAction& a, Running& r) {
    Result<Displayed> shownImage = displayedImage(a, r);
    if (!shownImage) return std::move(shownImage).error();
    const ViewerPtr& viewer = shownImage->viewer;
    // displayedImage has made sure that this image exists, so it can be dereferenced.
    const SeriesImage& image = *viewer->pixList()[static_cast<std::size_t>(shownImage->current)];
    RoiPtr roi = roiOnImage(a.shape, image);
    // A pencil is defined by its points and the other shapes by their rectangle; each action
    // carries only the part its shape needs.
    if (a.shape == kPencilRoi) {
      PointList points;
      points.reserve(a.points.size());
      for (const auto& [x, y] : a.points) points.push_back(MyPoint::point(x, y));
      roi->setPoints(std::move(points));
    } else {
      roi->setROIRect(a.rect);
    }
    roi->setName(a.name);
    // As the viewer's drawing tools: the new ROI joins the displayed image and is the
    // only one selected.
    shownImage->list->push_back(roi);
    // Kept so that the runner can tell which ROIs the script itself added.
    r.drawn.push_back(roi);
    viewer->selectROI(roi, true);
    viewer->needsDisplayUpdate();
    return {};
  }
};

// The verbs in the order messages list them.
struct VerbRules {
  // One row of the verb table: how a verb is spelled and the functions for its four stages.
  ScriptVerb verb;
  const char* word;
  Status (*parse)(const Words&, ScriptAction&);
  std::string (*format)(const ScriptAction&);
  void (*check)(const ScriptAction&, Checking&);
  Status (*run)(const ScriptAction&, Running&);
};

// Takes the functions from a verb's static members, so a verb that lacks one of them does not
// compile.
template <class Verb>
constexpr VerbRules rulesOf() {
  return {Verb::kVerb, Verb::kWord, &Verb::parse, &Verb::format, &Verb::check, &Verb::run};
}

// A new verb takes effect once it is entered here; parsing, checking, running and the lists in
// messages all go through this table.
constexpr VerbRules kVerbRules[] = {rulesOf<ImageVerb>(),  rulesOf<SetVerb>(),      rulesOf<PressVerb>(),
                                    rulesOf<SelectVerb>(), rulesOf<DeselectVerb>(), rulesOf<DrawVerb>()};

const VerbRules* rulesFor(ScriptVerb verb) {
  for (const VerbRules& rules : kVerbRules) {
    if (rules.verb == verb) return &rules;
  }
  // An action built in code may hold a verb that is not in the table, so the callers test for
  // null.
  return nullptr;
}

std::string verbList() {
  std::string words;
  for (const VerbRules& rules : kVerbRules) words += (words.empty() ? "" : ", ") + std::string(rules.word);
  return words;
}

// One line's action, or what is wrong with it.
Status parseLine(const Words& t, ScriptAction& a) {
  // Needs at least one word; parseScript skips blank and comment lines before it calls this.
  if (t[0].quoted) return refused("a line starts with an action (" + verbList() + "), not a quoted text");
  for (const VerbRules& rules : kVerbRules) {
    if (t[0].text != rules.word) continue;
    a.verb = rules.verb;
    return rules.parse(t, a);
  }
  return refused("unknown action " + shown(t[0].text) + " (the actions are " + verbList() + ")");
}

}  // namespace

ScriptRead parseScript(std::string_view text, std::string_view sourceName) {
  ScriptRead read;
  Script script;
  script.source = displayText(sourceName);
  if (text.size() > kMaxScriptBytes) {
    // Shifting by 20 bits turns bytes into MiB.
    read.errors.push_back(script.source + ": larger than " + std::to_string(kMaxScriptBytes >> 20) + " MiB");
    return read;
  }
  std::size_t errorCount = 0;
  int lineNumber = 0;
  std::size_t start = 0;
  // With <= the text after the last newline is also read as a line. For a file that ends in a
  // newline that line is empty and is skipped below.
  while (start <= text.size()) {
    // When no newline is left, find returns npos and min cuts it to the end of the text; start
    // then passes the end and the loop stops.
    const std::size_t stop = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, stop - start);
    start = stop + 1;
    ++lineNumber;
    if (line.find('\0') != std::string_view::npos) {
      ++errorCount;
      addError(read.errors, at(script.source, lineNumber, "holds a NUL byte: not a text file"));
      continue;
    }
    Words tokens;
    Status problem = tokenize(line, tokens);
    // A Status is true on success, so despite its name problem is true here when nothing is wrong.
    // No words and no problem means a blank line or a comment.
    if (problem && tokens.empty()) continue;
    ScriptAction action;
    action.line = lineNumber;
    if (problem) problem = parseLine(tokens, action);
    if (!problem) {
      ++errorCount;
      // Reading goes on after a bad line, so that one pass reports the problems of the whole
      // script.
      addError(read.errors, at(script.source, lineNumber, problem.error().message));
      continue;
    }
    script.actions.push_back(std::move(action));
  }
  if (errorCount > read.errors.size()) {
    read.errors.push_back(script.source + ": and " + std::to_string(errorCount - read.errors.size()) +
                          " more problems");
  }
  // The lines that could be read are kept even when others failed, so scriptProblems can still
  // check them. This copy has to come before the move in the next line.
  read.readable = script;
  if (read.errors.empty()) read.script = std::move(script);
  return read;
}

std::string formatScriptAction(const ScriptAction& a) {
  const VerbRules* rules = rulesFor(a.verb);
  // An unknown verb gives an empty line, as there is no word to write for it.
  return rules ? rules->format(a) : "";
}

ScriptCheck checkScript(const Script& script, const ViewerController& viewer) {
  ScriptCheck check;
  Checking checking{viewer, script.source, check};
  for (const RoiList& list : viewer.roiList()) {
    // The ROIs of every image are collected, since the script may change the image before it
    // selects.
    for (const RoiPtr& roi : list) checking.names.insert(roi->name());
  }
  // The window's visibility follows its own actions (the threshold box shows the field),
  // so the settings are replayed on a scratch window whose host has no viewer.
  RecordingAlerts scratchAlerts;
  Host scratch(scratchAlerts);
  HeadlessWindowLoader loader;
  std::unique_ptr<GUIcontroller> controller = GUIcontroller::init(scratch, loader);
  checking.window = controller->window();
  // Declared after the host and the controller it works on, so it is destroyed before them.
  ScriptRunner scratchRunner(scratch, *checking.window);
  checking.scratch = &scratchRunner;
  // The walk starts from the image the viewer shows now, which is what a press before any image
  // line would work on.
  checking.displayed = viewer.imageView().curImage();
  // The order matters: each check sees the names, the image and the settings that the lines above
  // it left.
  for (const ScriptAction& a : script.actions) {
    if (const VerbRules* rules = rulesFor(a.verb)) rules->check(a, checking);
  }
  if (checking.errorCount > check.errors.size()) {
    check.errors.push_back(script.source + ": and " + std::to_string(checking.errorCount - check.errors.size()) +
                           " more problems");
  }
  return check;
}

std::vector<std::string> scriptProblems(const ScriptRead& read, const ViewerController& viewer) {
  // After reading errors the readable lines are checked in place of the full script, so the user
  // sees both kinds of problem at once. A draw line that could not be read adds no name, so a
  // later select of it is reported too.
  const Script& script = read.script ? *read.script : read.readable;
  std::vector<std::string> all = read.errors;
  const ScriptCheck check = checkScript(script, viewer);
  all.insert(all.end(), check.errors.begin(), check.errors.end());
  // "source:line: ..." by line; a message of no line ("and 3 more problems") goes last.
  const std::string prefix = script.source + ":";
  auto lineOf = [&](const std::string& e) {
    // INT_MAX sorts a message without a line behind those that have one.
    if (e.compare(0, prefix.size(), prefix) != 0) return INT_MAX;
    int line = 0;
    const char* first = e.data() + prefix.size();
    const auto [end, ec] = std::from_chars(first, e.data() + e.size(), line);
    // "s.txt:12: ..." gives 12. In "s.txt: and 3 more problems" a space follows the prefix,
    // from_chars reads no number, and the message goes last. Reading *end is allowed even at the
    // end of the text, as a string closes with a null character.
    return ec == std::errc{} && end != first && *end == ':' ? line : INT_MAX;
  };
  // A stable sort keeps messages of equal rank in order, so the closing count from reading stays
  // ahead of the one from the check.
  std::stable_sort(all.begin(), all.end(),
                   [&](const std::string& a, const std::string& b) { return lineOf(a) < lineOf(b); });
  return all;
}

void clickCheckBox(CheckBox& box) {
  // Mixed and off both turn on, and on turns off. From mixed, reaching off therefore takes two
  // calls.
  box.setState(isOn(box) ? kOffState : kOnState);
  box.sendAction();
}

Status ScriptRunner::run(const Script& script) {
  for (const ScriptAction& action : script.actions) {
    // The first line that fails ends the run; what the lines before it did stays done.
    if (Status done = runAction(action, script.source); !done) return done;
  }
  return {};
}

Status ScriptRunner::runAction(const ScriptAction& a, std::string_view source) {
  // The lists are handed over by reference, so presses and drawn ROIs add up over the actions of a
  // run. checkScript calls this function on its scratch runner as well.
  Running running{host_, window_, unselected_, drawn_, source};
  const VerbRules* rules = rulesFor(a.verb);
  if (!rules) return running.stop(a, "unknown action");
  return rules->run(a, running);
}

}  // namespace vantrel
