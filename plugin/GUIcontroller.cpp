#include "plugin/GUIcontroller.h"

#include <array>
#include <utility>

#include "plugin/plugin_filter.h"

namespace vantrel {

namespace {

struct DispatchEntry {
  std::string_view name;
  GUIcontroller::Action action;
};

// Every action the interface file may name.
const std::array<DispatchEntry, 7> kDispatchTable = {{
    {"propagateROIinSeries", [](GUIcontroller& c, Control* s) { c.propagateROIinSeries(s); }},
    {"moveButton", [](GUIcontroller& c, Control* s) { c.moveButton(s); }},
    {"selectButton", [](GUIcontroller& c, Control* s) { c.selectButton(s); }},
    {"deleteAllROIs", [](GUIcontroller& c, Control* s) { c.deleteAllROIs(s); }},
    {"trySobel", [](GUIcontroller& c, Control* s) { c.trySobel(s); }},
    {"clearLog", [](GUIcontroller& c, Control* s) { c.clearLog(s); }},
    {"thresholdCheckBoxIsClicked", [](GUIcontroller& c, Control* s) { c.thresholdCheckBoxIsClicked(s); }},
}};

template <typename T>
std::optional<std::string> lookUp(Window& window, std::string_view name, T*& out) {
  out = dynamic_cast<T*>(window.control(name));
  if (out) return std::nullopt;
  return "The control window has no control \"" + std::string(name) + "\" of the expected kind.";
}

}  // namespace

GUIcontroller::GUIcontroller(Host& host) : PropagationController(host) {}

GUIcontroller::~GUIcontroller() {
  // Before the window and controls go: nothing may reach this controller afterwards.
  host().notifications().removeObserver(this);
}

std::unique_ptr<GUIcontroller> GUIcontroller::initWithFilter(PluginFilter& filter) {
  std::unique_ptr<GUIcontroller> controller(new GUIcontroller(filter.host()));
  controller->create(filter.windowLoader());
  controller->thisFilter = &filter;
  return controller;
}

std::unique_ptr<GUIcontroller> GUIcontroller::init(Host& host, WindowLoader& loader) {
  std::unique_ptr<GUIcontroller> controller(new GUIcontroller(host));
  controller->create(loader);
  return controller;
}

void GUIcontroller::create(WindowLoader& loader) {
  initWithWindowNibName(std::string(kGUIcontrollerInterfaceName), loader);
  showWindow();
  Window* w = window();
  if (!w) return;  // reported by windowDidFailToLoad; there is nothing to set
  w->setLevel(kFloatingWindowLevel);
  stepSlider->setIntValue(3);
  thresholdTextField->setFloatValue(45.0f);
  thresholdTextField->setHidden(true);
  thresholdLabel->setHidden(true);
  thresholdCheckBox->setState(kOnState);  // setState sends no action
  roiInfo->setString("");
  panelText->setString("");
}

std::optional<std::string> GUIcontroller::connectWindow(Window& window) {
  // Everything is looked up before anything is connected, so a window that lacks a
  // control leaves the controller untouched.
  TextView* panel = nullptr;
  Slider* slider = nullptr;
  TextView* info = nullptr;
  Label* label = nullptr;
  TextField* field = nullptr;
  CheckBox* threshold = nullptr;
  CheckBox* motion = nullptr;
  CheckBox* sobel = nullptr;
  for (auto problem :
       {lookUp(window, "panelText", panel), lookUp(window, "stepSlider", slider), lookUp(window, "roiInfo", info),
        lookUp(window, "thresholdLabel", label), lookUp(window, "thresholdTextField", field),
        lookUp(window, "thresholdCheckBox", threshold), lookUp(window, "useMotionCorrectionCheckBox", motion),
        lookUp(window, "useSobelCheckBox", sobel)}) {
    if (problem) return problem;
  }

  std::vector<std::pair<Control*, Action>> links;
  for (const ControlDescription& d : guiControllerInterface().controls) {
    if (d.action.empty()) continue;
    Control* control = window.control(d.name);
    if (!control) return "The control window has no control \"" + std::string(d.name) + "\".";
    const Action action = actionNamed(d.action);
    if (!action) return "The control window names an unknown action \"" + std::string(d.action) + "\".";
    links.emplace_back(control, action);
  }

  panelText = panel;
  stepSlider = slider;
  roiInfo = info;
  thresholdLabel = label;
  thresholdTextField = field;
  thresholdCheckBox = threshold;
  useMotionCorrectionCheckBox = motion;
  useSobelCheckBox = sobel;
  // The window owns the controls and this controller owns the window, so `this`
  // outlives every action that captures it.
  for (const auto& link : links) {
    const Action action = link.second;  // clang 14 cannot capture a structured binding
    link.first->setAction([this, action](Control& sender) { action(*this, &sender); });
  }
  return std::nullopt;
}

void GUIcontroller::windowDidFailToLoad(const std::string& reason) {
  host().alerts().runAlert("Interface file could not be loaded", reason);
}

GUIcontroller::Action GUIcontroller::actionNamed(std::string_view name) {
  for (const auto& entry : kDispatchTable) {
    if (entry.name == name) return entry.action;
  }
  return nullptr;
}

void GUIcontroller::awakeFromNib() {
  // No base call, as the toolkit's own awakeFromNib is not needed. Registering again
  // replaces the registration, so the handler never runs twice per notification.
  host().notifications().removeObserver(this);
  host().notifications().addObserver(this, kCloseViewerNotification, [this](const Notification& n) { closeViewer(n); });
}

void GUIcontroller::windowDidLoad() { WindowController::windowDidLoad(); }

void GUIcontroller::closeViewer(const Notification& /*notification*/) {
  if (!host().viewers().getDisplayed2DViewers().empty()) return;
  if (isWindowLoaded()) window()->close();
}

void GUIcontroller::thresholdCheckBoxIsClicked(Control* /*sender*/) {
  // The box itself decides, not the sender.
  if (!thresholdCheckBox || !thresholdTextField || !thresholdLabel) return;
  const bool automatic = thresholdCheckBox->state() == kOnState;
  thresholdTextField->setHidden(automatic);
  thresholdLabel->setHidden(automatic);
}

}  // namespace vantrel
