#include "script/script.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "exchange/roi_document.h"
#include "host/numbers.h"
#include "plugin/GUIcontroller.h"
#include "plugin/GUIcontroller_interface.h"

namespace vantrel {

namespace {

struct Token {
  std::string text;
  bool quoted = false;
};

// Splits a line into words and quoted strings; a `#` outside quotes ends it.
std::optional<std::string> tokenize(std::string_view line, std::vector<Token>& tokens) {
  std::size_t k = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (k < line.size()) {
    if (isSpace(line[k])) {
      ++k;
      continue;
    }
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
              return std::string("unknown escape \\") + e + " in a quoted text (use \\\" \\\\ \\n \\t \\r)";
          }
          continue;
        }
        token.text += c;
      }
      if (!closed) return "a quoted text is not closed";
      if (k < line.size() && !isSpace(line[k]) && line[k] != '#') return "a quoted text must be followed by a space";
    } else {
      while (k < line.size() && !isSpace(line[k]) && line[k] != '#') token.text += line[k++];
    }
    tokens.push_back(std::move(token));
  }
  return std::nullopt;
}

std::optional<std::int32_t> parseInt32(const Token& token) {
  if (token.quoted) return std::nullopt;
  std::int32_t value = 0;
  const char* end = token.text.data() + token.text.size();
  auto [ptr, ec] = std::from_chars(token.text.data(), end, value);
  if (token.text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

std::optional<double> parseCoordinate(const Token& token) {
  if (token.quoted || token.text.empty()) return std::nullopt;
  double value = 0.0;
  const char* end = token.text.data() + token.text.size();
  auto [ptr, ec] = std::from_chars(token.text.data(), end, value);
  if (ec != std::errc{} || ptr != end || !std::isfinite(value) || std::abs(value) > kMaxDocumentCoordinate) {
    return std::nullopt;
  }
  return value;
}

// What a user can type into the threshold field and have read as that number: digits
// with an optional minus sign and fraction, as the field reads them.
bool isTypedNumber(std::string_view text) {
  std::size_t k = 0, digits = 0;
  if (k < text.size() && text[k] == '-') ++k;
  while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k, ++digits;
  if (k < text.size() && text[k] == '.') {
    ++k;
    while (k < text.size() && text[k] >= '0' && text[k] <= '9') ++k, ++digits;
  }
  return digits > 0 && k == text.size();
}

std::string quote(std::string_view text) {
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

const char* kVerbs = "image, set, press, select, deselect, draw";

// One line's action, or what is wrong with it.
std::optional<std::string> parseLine(const std::vector<Token>& t, ScriptAction& a) {
  const std::string& verb = t[0].text;
  auto arguments = [&](std::size_t n, const char* usage) -> std::optional<std::string> {
    if (t.size() != n + 1) return std::string(usage);
    return std::nullopt;
  };
  if (t[0].quoted) return "a line starts with an action (" + std::string(kVerbs) + "), not a quoted text";
  if (verb == "image") {
    a.verb = ScriptVerb::Image;
    if (auto e = arguments(1, "usage: image INDEX")) return e;
    auto index = parseInt32(t[1]);
    if (!index) return "image: \"" + t[1].text + "\" is not an image index (0, 1, 2, ...)";
    a.image = *index;
    return std::nullopt;
  }
  if (verb == "set" || verb == "press") {
    const bool set = verb == "set";
    a.verb = set ? ScriptVerb::Set : ScriptVerb::Press;
    if (auto e = arguments(set ? 2 : 1, set ? "usage: set CONTROL VALUE" : "usage: press BUTTON")) return e;
    a.control = t[1].text;
    const ControlDescription* d = findControl(guiControllerInterface(), a.control);
    if (!d) {
      return verb + ": the control window has no control \"" + a.control + "\" (" +
             (set ? "check boxes: " + controlNames(ControlKind::CheckBox) + "; sliders: " +
                        controlNames(ControlKind::Slider) + "; text fields: " + controlNames(ControlKind::TextField)
                  : "buttons: " + controlNames(ControlKind::Button)) +
             ")";
    }
    if (!set) {
      if (d->kind == ControlKind::Button) return std::nullopt;
      if (d->kind == ControlKind::CheckBox)
        return "press: " + a.control + " is a check box: use set " + a.control + " on|off";
      return "press: " + a.control + " is a " + kindName(d->kind) + ", not a button";
    }
    a.value = t[2].text;
    switch (d->kind) {
      case ControlKind::CheckBox:
        if (t[2].quoted || (a.value != "on" && a.value != "off")) {
          return "set " + a.control + ": \"" + a.value + "\" is neither on nor off";
        }
        return std::nullopt;
      case ControlKind::Slider:
        if (!parseInt32(t[2])) return "set " + a.control + ": \"" + a.value + "\" is not a whole number";
        return std::nullopt;
      case ControlKind::TextField:
        if (!isTypedNumber(a.value)) {
          return "set " + a.control + ": \"" + a.value + "\" is not a number such as 45 or 12.5";
        }
        return std::nullopt;
      case ControlKind::Button:
        return "set: " + a.control + " is a button: use press " + a.control;
      case ControlKind::TextView:
      case ControlKind::Label:
        return "set: " + a.control + " is a " + kindName(d->kind) + ", which a user does not change";
    }
    return std::nullopt;
  }
  if (verb == "select" || verb == "deselect") {
    const bool select = verb == "select";
    a.verb = select ? ScriptVerb::Select : ScriptVerb::Deselect;
    std::size_t n = t.size() - 1;
    if (select && n == 2 && !t[2].quoted && t[2].text == "also") {
      a.also = true;
      n = 1;
    }
    if (!select && (n == 0 || (n == 1 && !t[1].quoted && t[1].text == "all"))) return std::nullopt;
    if (n != 1) return select ? "usage: select \"NAME\"|INDEX [also]" : "usage: deselect [\"NAME\"|INDEX|all]";
    if (auto index = parseInt32(t[1])) {
      if (*index < 0) return verb + ": an ROI index counts from 0";
      a.roiIndex = *index;
    } else {
      a.roiName = t[1].text;
    }
    return std::nullopt;
  }
  if (verb == "draw") {
    a.verb = ScriptVerb::Draw;
    std::size_t end = t.size();
    if (end > 2 && t[end - 1].quoted) {
      a.name = t[end - 1].text;
      --end;
    }
    if (t.size() < 2) return "usage: draw rectangle|oval|pencil ...";
    const std::string& shape = t[1].text;
    std::vector<double> numbers;
    for (std::size_t k = 2; k < end; ++k) {
      auto value = parseCoordinate(t[k]);
      if (!value) {
        return "draw: \"" + t[k].text + "\" is not a coordinate (a number within " + shortest(kMaxDocumentCoordinate) +
               " pixels)";
      }
      numbers.push_back(*value);
    }
    if (shape == "rectangle" || shape == "oval") {
      a.shape = shape == "oval" ? kOvalRoi : kRectangleRoi;
      const char* usage = shape == "oval" ? "usage: draw oval CENTRE_X CENTRE_Y WIDTH HEIGHT [\"NAME\"]"
                                          : "usage: draw rectangle LEFT TOP WIDTH HEIGHT [\"NAME\"]";
      if (numbers.size() != 4) return std::string(usage);
      if (numbers[2] < 0 || numbers[3] < 0) return "draw " + shape + ": width and height cannot be negative";
      a.rect = {numbers[0], numbers[1], numbers[2], numbers[3]};
      return std::nullopt;
    }
    if (shape == "pencil") {
      a.shape = kPencilRoi;
      if (numbers.empty() || numbers.size() % 2 != 0) return "usage: draw pencil X1 Y1 X2 Y2 ... [\"NAME\"]";
      if (numbers.size() / 2 > kMaxPencilPoints) {
        return "draw pencil: more than " + std::to_string(kMaxPencilPoints) + " points";
      }
      for (std::size_t k = 0; k < numbers.size(); k += 2) {
        a.points.emplace_back(narrowToFloat(numbers[k]), narrowToFloat(numbers[k + 1]));
      }
      return std::nullopt;
    }
    return "draw: \"" + shape + "\" is not a shape (rectangle, oval or pencil)";
  }
  return "unknown action \"" + verb + "\" (the actions are " + kVerbs + ")";
}

std::string at(std::string_view source, int line, const std::string& what) {
  return std::string(source) + ":" + std::to_string(line) + ": " + what;
}

// Most problems a refused script lists; the rest are counted.
constexpr std::size_t kMaxListedErrors = 20;

void addError(std::vector<std::string>& errors, std::string message) {
  if (errors.size() < kMaxListedErrors) errors.push_back(std::move(message));
}

bool isPropagationButton(std::string_view name) {
  const ControlDescription* d = findControl(guiControllerInterface(), name);
  return d && d->kind == ControlKind::Button && d->action == "propagateROIinSeries";
}

bool isOn(const CheckBox& box) { return box.state() == kOnState; }

std::string roiReference(const ScriptAction& a) {
  return a.roiName ? "ROI named " + quote(*a.roiName) : "ROI " + std::to_string(a.roiIndex.value_or(0));
}

}  // namespace

ScriptRead parseScript(std::string_view text, std::string_view sourceName) {
  ScriptRead read;
  Script script;
  script.source = std::string(sourceName);
  if (text.size() > kMaxScriptBytes) {
    read.errors.push_back(script.source + ": larger than " + std::to_string(kMaxScriptBytes >> 20) + " MiB");
    return read;
  }
  std::size_t errorCount = 0;
  int lineNumber = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t stop = std::min(text.find('\n', start), text.size());
    const std::string_view line = text.substr(start, stop - start);
    start = stop + 1;
    ++lineNumber;
    if (line.find('\0') != std::string_view::npos) {
      ++errorCount;
      addError(read.errors, at(sourceName, lineNumber, "holds a NUL byte: not a text file"));
      continue;
    }
    std::vector<Token> tokens;
    std::optional<std::string> problem = tokenize(line, tokens);
    if (!problem && tokens.empty()) continue;
    ScriptAction action;
    action.line = lineNumber;
    if (!problem) problem = parseLine(tokens, action);
    if (problem) {
      ++errorCount;
      addError(read.errors, at(sourceName, lineNumber, *problem));
      continue;
    }
    script.actions.push_back(std::move(action));
  }
  if (errorCount > read.errors.size()) {
    read.errors.push_back(script.source + ": and " + std::to_string(errorCount - read.errors.size()) +
                          " more problems");
  }
  if (read.errors.empty()) read.script = std::move(script);
  return read;
}

std::string formatScriptAction(const ScriptAction& a) {
  switch (a.verb) {
    case ScriptVerb::Image:
      return "image " + std::to_string(a.image);
    case ScriptVerb::Set:
      return "set " + a.control + " " + a.value;
    case ScriptVerb::Press:
      return "press " + a.control;
    case ScriptVerb::Select:
    case ScriptVerb::Deselect: {
      std::string line = a.verb == ScriptVerb::Select ? "select " : "deselect ";
      if (a.roiName) {
        line += quote(*a.roiName);
      } else if (a.roiIndex) {
        line += std::to_string(*a.roiIndex);
      } else {
        line += "all";
      }
      return a.also ? line + " also" : line;
    }
    case ScriptVerb::Draw: {
      std::string line = "draw ";
      if (a.shape == kPencilRoi) {
        line += "pencil";
        for (const auto& [x, y] : a.points) line += " " + shortest(x) + " " + shortest(y);
      } else {
        line += a.shape == kOvalRoi ? "oval" : "rectangle";
        for (double v : {a.rect.x, a.rect.y, a.rect.width, a.rect.height}) line += " " + shortest(v);
      }
      return a.name.empty() ? line : line + " " + quote(a.name);
    }
  }
  return "";
}

ScriptCheck checkScript(const Script& script, const ViewerController& viewer) {
  ScriptCheck check;
  std::size_t errorCount = 0;
  auto fail = [&](int line, const std::string& what) {
    ++errorCount;
    addError(check.errors, at(script.source, line, what));
  };
  const std::size_t count = viewer.pixList().size();
  std::set<std::string> names;
  for (const RoiList& list : viewer.roiList()) {
    for (const RoiPtr& roi : list) names.insert(roi->name());
  }
  // The window's visibility follows its own actions (the threshold box shows the field),
  // so the settings are replayed on a scratch window whose host has no viewer.
  RecordingAlerts scratchAlerts;
  Host scratch(scratchAlerts);
  HeadlessWindowLoader loader;
  std::unique_ptr<GUIcontroller> controller = GUIcontroller::init(scratch, loader);
  Window* window = controller->window();
  ScriptRunner scratchRunner(scratch, *window);

  std::int32_t displayed = viewer.imageView().curImage();
  for (const ScriptAction& a : script.actions) {
    switch (a.verb) {
      case ScriptVerb::Image:
        if (a.image < 0 || static_cast<std::size_t>(a.image) >= count ||
            !viewer.pixList()[static_cast<std::size_t>(a.image)]) {
          fail(a.line, "image " + std::to_string(a.image) + " is outside the series (images 0 to " +
                           std::to_string(count == 0 ? 0 : count - 1) + ")");
        } else {
          displayed = a.image;
        }
        break;
      case ScriptVerb::Set:
      case ScriptVerb::Press: {
        Control* control = window ? window->control(a.control) : nullptr;
        if (control && control->isHidden()) {
          fail(a.line, a.control + " is hidden at this point of the script, so a user cannot reach it" +
                           (a.control.rfind("threshold", 0) == 0 ? " (it shows while thresholdCheckBox is off)" : ""));
          break;
        }
        if (a.verb == ScriptVerb::Set && window) scratchRunner.runAction(a, script.source);
        if (a.verb == ScriptVerb::Press && isPropagationButton(a.control)) check.propagatedFrom.push_back(displayed);
        break;
      }
      case ScriptVerb::Select:
      case ScriptVerb::Deselect:
        if (a.roiName && !names.contains(*a.roiName)) {
          std::string known;
          std::size_t listed = 0;
          for (const std::string& name : names) {
            if (name.empty()) continue;
            if (++listed > 10) {
              known += ", ...";
              break;
            }
            known += (known.empty() ? "" : ", ") + quote(name);
          }
          fail(a.line, "no ROI is named " + quote(*a.roiName) +
                           (known.empty() ? " (the ROIs have no names)" : " (names: " + known + ")"));
        }
        break;
      case ScriptVerb::Draw:
        names.insert(a.name);
        break;
    }
  }
  if (errorCount > check.errors.size()) {
    check.errors.push_back(script.source + ": and " + std::to_string(errorCount - check.errors.size()) +
                           " more problems");
  }
  return check;
}

void clickCheckBox(CheckBox& box) {
  box.setState(isOn(box) ? kOffState : kOnState);
  box.sendAction();
}

std::optional<std::string> ScriptRunner::run(const Script& script) {
  for (const ScriptAction& action : script.actions) {
    if (auto problem = runAction(action, script.source)) return problem;
  }
  return std::nullopt;
}

std::optional<std::string> ScriptRunner::runAction(const ScriptAction& a, std::string_view source) {
  auto fail = [&](const std::string& what) { return at(source, a.line, what); };
  if (a.verb == ScriptVerb::Set || a.verb == ScriptVerb::Press) {
    Control* control = window_.control(a.control);
    if (!control) return fail("the control window has no control \"" + a.control + "\"");
    if (control->isHidden()) return fail(a.control + " is hidden, so a user cannot reach it");
    if (a.verb == ScriptVerb::Press) {
      if (!dynamic_cast<Button*>(control)) return fail(a.control + " is not a button");
      if (isPropagationButton(a.control)) {
        // As the plug-in decides: a non-empty list of the displayed image without a
        // selected ROI makes the press select the last ROI and stop.
        if (const ViewerPtr viewer = host_.viewers().frontMostDisplayed2DViewer()) {
          const std::int32_t current = viewer->imageView().curImage();
          if (current >= 0 && static_cast<std::size_t>(current) < viewer->roiList().size()) {
            const RoiList& list = viewer->roiList()[static_cast<std::size_t>(current)];
            if (!list.empty() &&
                std::none_of(list.begin(), list.end(), [&](const RoiPtr& r) { return viewer->isSelected(r); })) {
              unselected_.push_back(a.line);
            }
          }
        }
      }
      control->sendAction();
      return std::nullopt;
    }
    if (auto* box = dynamic_cast<CheckBox*>(control)) {
      // Clicked until it shows the wanted state: from mixed, off takes two clicks.
      const int wanted = a.value == "on" ? kOnState : kOffState;
      for (int clicks = 0; box->state() != wanted && clicks < 2; ++clicks) clickCheckBox(*box);
    } else if (auto* slider = dynamic_cast<Slider*>(control)) {
      std::int32_t value = 0;
      std::from_chars(a.value.data(), a.value.data() + a.value.size(), value);
      slider->setIntValue(value);
      slider->sendAction();
    } else if (auto* field = dynamic_cast<TextField*>(control)) {
      field->setStringValue(a.value);
      field->sendAction();
    } else {
      return fail(a.control + " cannot be set");
    }
    return std::nullopt;
  }

  const ViewerPtr viewer = host_.viewers().frontMostDisplayed2DViewer();
  if (!viewer) return fail("no viewer is open");
  const std::size_t count = viewer->pixList().size();
  if (a.verb == ScriptVerb::Image) {
    if (a.image < 0 || static_cast<std::size_t>(a.image) >= count) {
      return fail("image " + std::to_string(a.image) + " is outside the series");
    }
    viewer->setDisplayedImage(a.image);
    viewer->needsDisplayUpdate();
    return std::nullopt;
  }
  const std::int32_t current = viewer->imageView().curImage();
  if (current < 0 || static_cast<std::size_t>(current) >= count ||
      !viewer->pixList()[static_cast<std::size_t>(current)]) {
    return fail("the displayed image is not in the series");
  }
  RoiList& list = viewer->roiList()[static_cast<std::size_t>(current)];
  if (a.verb == ScriptVerb::Draw) {
    const SeriesImage& image = *viewer->pixList()[static_cast<std::size_t>(current)];
    RoiPtr roi = roiOnImage(a.shape, image);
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
    list.push_back(roi);
    drawn_.push_back(roi);
    viewer->selectROI(roi, true);
    viewer->needsDisplayUpdate();
    return std::nullopt;
  }
  // select, deselect
  if (!a.roiName && !a.roiIndex) {
    viewer->deselectAll();
    viewer->needsDisplayUpdate();
    return std::nullopt;
  }
  RoiPtr roi;
  if (a.roiIndex) {
    if (static_cast<std::size_t>(*a.roiIndex) < list.size()) roi = list[static_cast<std::size_t>(*a.roiIndex)];
  } else {
    auto it = std::find_if(list.begin(), list.end(), [&](const RoiPtr& r) { return r->name() == *a.roiName; });
    if (it != list.end()) roi = *it;
  }
  if (!roi) {
    return fail("image " + std::to_string(current) + " has no " + roiReference(a) + " (it has " +
                std::to_string(list.size()) + (list.size() == 1 ? " ROI)" : " ROIs)"));
  }
  if (a.verb == ScriptVerb::Select) {
    viewer->selectROI(roi, !a.also);
  } else {
    viewer->deselectROI(roi);
  }
  viewer->needsDisplayUpdate();
  return std::nullopt;
}

}  // namespace vantrel
