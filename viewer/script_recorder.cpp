#include "viewer/script_recorder.h"

#include <QSaveFile>
#include <algorithm>

#include "plugin/GUIcontroller_interface.h"
#include "script/script.h"

namespace vantrel {

namespace {

// The controls a `set` line can change, in the order their lines are written: the check
// boxes first, since the threshold box decides whether the field can be reached.
std::vector<const ControlDescription*> settableControls() {
  std::vector<const ControlDescription*> settable;
  for (ControlKind kind : {ControlKind::CheckBox, ControlKind::Slider, ControlKind::TextField}) {
    for (const ControlDescription& d : guiControllerInterface().controls) {
      if (d.kind == kind) settable.push_back(&d);
    }
  }
  return settable;
}

std::optional<std::string> valueOf(Control* control) {
  if (auto* box = dynamic_cast<CheckBox*>(control)) {
    return box->state() == kOnState ? "on" : box->state() == kOffState ? "off" : "mixed";
  }
  if (auto* slider = dynamic_cast<Slider*>(control)) return std::to_string(slider->integerValue());
  if (auto* field = dynamic_cast<TextField*>(control)) return field->stringValue();
  return std::nullopt;
}

std::string nameOf(Window& window, const Control& control) {
  for (const ControlDescription& d : guiControllerInterface().controls) {
    if (window.control(d.name) == &control) return std::string(d.name);
  }
  return {};
}

ScriptAction setAction(const std::string& control, const std::string& value) {
  ScriptAction a;
  a.verb = ScriptVerb::Set;
  a.control = control;
  a.value = value;
  return a;
}

}  // namespace

ScriptRecorder::ScriptRecorder(QString path, const ViewerController& viewer, const std::string& series)
    : path_(std::move(path)) {
  header_ = "# Recorded in vantrel-viewer on " + series + "\n";
  ScriptAction image;
  image.verb = ScriptVerb::Image;
  image.image = viewer.imageView().curImage();
  add(formatScriptAction(image), "image");
  selection_ = {};
  ScriptAction none;
  none.verb = ScriptVerb::Deselect;
  add(formatScriptAction(none));
  selectionChanged(viewer);
}

std::string ScriptRecorder::text() const {
  std::string text = header_;
  for (const std::string& line : lines_) text += line + "\n";
  return text;
}

Status ScriptRecorder::write() const {
  QSaveFile file(path_);
  const std::string bytes = text();
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(bytes.data(), static_cast<qint64>(bytes.size())) != static_cast<qint64>(bytes.size()) ||
      !file.commit()) {
    return outputFailed((path_ + QStringLiteral(": cannot write: ") + file.errorString()).toStdString());
  }
  return {};
}

void ScriptRecorder::add(std::string line, const char* coalesceKind) {
  // A line the script reader would refuse (a field's text that is not a number) is kept
  // as a comment, so that the script stays runnable.
  if (!parseScript(line, "recorder").script) {
    lines_.push_back("# not recorded (a script cannot do it): " + line);
    ++unrecorded_;
    lastKind_.clear();
    return;
  }
  // Browsing through images or dragging the slider makes one line, the last.
  if (coalesceKind && lastKind_ == coalesceKind && !lines_.empty()) {
    lines_.back() = std::move(line);
  } else {
    lines_.push_back(std::move(line));
  }
  lastKind_ = coalesceKind ? coalesceKind : "";
}

void ScriptRecorder::imageShown(int index) {
  ScriptAction a;
  a.verb = ScriptVerb::Image;
  a.image = index;
  add(formatScriptAction(a), "image");
}

void ScriptRecorder::selectionChanged(const ViewerController& viewer) {
  const std::vector<RoiPtr> now = viewer.selectedROIs();
  if (now == selection_) return;
  auto has = [](const std::vector<RoiPtr>& v, const RoiPtr& r) { return std::find(v.begin(), v.end(), r) != v.end(); };
  // By its place in the displayed image's list: names repeat (every copy has its ROI's).
  auto line = [&](ScriptVerb verb, const RoiPtr& roi, bool also) -> std::optional<std::string> {
    const int k = viewer.imageView().curImage();
    const RoiList& list = viewer.roiList()[static_cast<std::size_t>(k)];
    const auto at = std::find(list.begin(), list.end(), roi);
    if (at == list.end()) return std::nullopt;
    ScriptAction a;
    a.verb = verb;
    a.roiIndex = static_cast<std::int32_t>(at - list.begin());
    a.also = also;
    return formatScriptAction(a);
  };
  const int k = viewer.imageView().curImage();
  if (k < 0 || static_cast<std::size_t>(k) >= viewer.roiList().size()) return;
  std::vector<std::string> out;
  bool ok = true;
  if (now.empty()) {
    ScriptAction a;
    a.verb = ScriptVerb::Deselect;
    out.push_back(formatScriptAction(a));
  } else if (now.size() == 1 && !has(selection_, now.front())) {
    // A plain click that made one ROI the only one selected.
    if (auto l = line(ScriptVerb::Select, now.front(), false))
      out.push_back(*l);
    else
      ok = false;
  } else if (std::all_of(selection_.begin(), selection_.end(), [&](const RoiPtr& r) { return has(now, r); })) {
    for (const RoiPtr& r : now) {
      if (has(selection_, r)) continue;
      if (auto l = line(ScriptVerb::Select, r, true))
        out.push_back(*l);
      else
        ok = false;
    }
  } else if (std::all_of(now.begin(), now.end(), [&](const RoiPtr& r) { return has(selection_, r); })) {
    for (const RoiPtr& r : selection_) {
      if (has(now, r)) continue;
      if (auto l = line(ScriptVerb::Deselect, r, false))
        out.push_back(*l);
      else
        ok = false;
    }
  } else {
    bool first = true;
    for (const RoiPtr& r : now) {
      if (auto l = line(ScriptVerb::Select, r, !first))
        out.push_back(*l);
      else
        ok = false;
      first = false;
    }
  }
  if (!ok) {
    lines_.push_back("# not recorded (a script cannot do it): a selection of ROIs on other images");
    ++unrecorded_;
    lastKind_.clear();
  }
  for (std::string& l : out) add(std::move(l));
  selection_ = now;
}

void ScriptRecorder::drawn(const ViewerController& viewer, const RoiPtr& roi) {
  if (!roi) return;
  ScriptAction a;
  a.verb = ScriptVerb::Draw;
  a.shape = roi->type();
  a.name = roi->name();
  if (a.shape == kPencilRoi) {
    for (const auto& p : roi->points()) {
      if (p) a.points.emplace_back(p->x(), p->y());
    }
  } else {
    a.rect = roi->rect();
  }
  add(formatScriptAction(a));
  selection_ = viewer.selectedROIs();  // a drawn ROI is the only one selected, in a replay too
}

void ScriptRecorder::unrecordable(const ViewerController& viewer, const QString& what) {
  lines_.push_back("# not recorded (a script cannot do it): " + what.toStdString());
  ++unrecorded_;
  lastKind_.clear();
  selection_ = viewer.selectedROIs();
}

// Every control's value is written with the first command, so that the script does the
// same whatever state the window it replays on is in.
void ScriptRecorder::catchUp(Window& window, const Control* except) {
  for (const ControlDescription* d : settableControls()) {
    Control* control = window.control(d->name);
    if (!control || control == except || control->isHidden()) continue;
    const auto value = valueOf(control);
    const std::string name(d->name);
    const auto it = known_.find(name);
    if (!value || (it != known_.end() && it->second == *value)) continue;
    add(formatScriptAction(setAction(name, *value)));
    known_[name] = *value;
  }
}

void ScriptRecorder::takeState(Window& window) {
  for (const ControlDescription* d : settableControls()) {
    Control* control = window.control(d->name);
    // What a command changed, a replay's command changes alike; a hidden field keeps, in
    // a replay, the text it had when it was last reachable.
    if (!control || control->isHidden() || !known_.count(std::string(d->name))) continue;
    if (const auto value = valueOf(control)) known_[std::string(d->name)] = *value;
  }
}

void ScriptRecorder::beforeCommand(Window& window, Control& sender) {
  catchUp(window, &sender);
  const std::string name = nameOf(window, sender);
  if (name.empty()) return;
  if (dynamic_cast<Button*>(&sender)) {
    ScriptAction a;
    a.verb = ScriptVerb::Press;
    a.control = name;
    add(formatScriptAction(a));
  } else if (const auto value = valueOf(&sender)) {
    // A slider sends on every step of a drag: one line for the drag.
    add(formatScriptAction(setAction(name, *value)), dynamic_cast<Slider*>(&sender) ? name.c_str() : nullptr);
    known_[name] = *value;
  }
}

void ScriptRecorder::afterCommand(Window& window, const ViewerController* viewer) {
  takeState(window);
  if (viewer) selection_ = viewer->selectedROIs();
}

}  // namespace vantrel
