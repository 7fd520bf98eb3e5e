/*
 * Describes the control window as one constant table, a row per control, and offers lookups into
 * it. GUIcontroller::connectWindow walks the rows, skips those with an empty action and resolves
 * the rest through actionNamed, so an action spelled differently from the dispatch table makes the
 * whole window fail to connect. Buttons that share an action are told apart by identifier:
 * moveButton reads "up" or "left" from its sender to choose the direction. The rows are never
 * changed at run time, and the lookups hand out pointers to them instead of copies.
 */
#include "plugin/GUIcontroller_interface.h"

#include <array>

namespace vantrel {

namespace {

using K = ControlKind;

// Motion correction and the gradient start off: propagation is straight until asked.
constexpr std::array kControls = {
    ControlDescription{K::TextView, "panelText", true, "", "", "", kOffState},
    ControlDescription{K::Slider, "stepSlider", true, "", "", "", kOffState},
    ControlDescription{K::TextView, "roiInfo", true, "", "", "", kOffState},
    ControlDescription{K::Label, "thresholdLabel", true, "", "", "Threshold", kOffState},
    ControlDescription{K::TextField, "thresholdTextField", true, "", "", "", kOffState},
    ControlDescription{K::CheckBox, "thresholdCheckBox", true, "", "thresholdCheckBoxIsClicked", "Automatic threshold",
                       kOnState},
    ControlDescription{K::CheckBox, "useMotionCorrectionCheckBox", true, "", "", "Motion correction", kOffState},
    ControlDescription{K::CheckBox, "useSobelCheckBox", true, "", "", "Gradient matching (Sobel)", kOffState},
    ControlDescription{K::Button, "entireSeriesButton", false, "entireSeries", "propagateROIinSeries", "Entire series",
                       kOffState},
    ControlDescription{K::Button, "forwardButton", false, "forward", "propagateROIinSeries", "Forward", kOffState},
    ControlDescription{K::Button, "backwardButton", false, "backward", "propagateROIinSeries", "Backward", kOffState},
    ControlDescription{K::Button, "upButton", false, "up", "moveButton", "Up", kOffState},
    ControlDescription{K::Button, "downButton", false, "down", "moveButton", "Down", kOffState},
    ControlDescription{K::Button, "leftButton", false, "left", "moveButton", "Left", kOffState},
    ControlDescription{K::Button, "rightButton", false, "right", "moveButton", "Right", kOffState},
    ControlDescription{K::Button, "selectROIButton", false, "", "selectButton", "Select previous ROI", kOffState},
    ControlDescription{K::Button, "deleteAllROIsButton", false, "", "deleteAllROIs", "Delete all ROIs", kOffState},
    ControlDescription{K::Button, "trySobelButton", false, "", "trySobel", "Try gradient", kOffState},
    ControlDescription{K::Button, "clearLogButton", false, "", "clearLog", "Clear log", kOffState},
};

// The description holds a span over kControls, not its own rows; both have static storage, so
// pointers handed out stay valid for the whole run.
constexpr InterfaceFile kGUIcontroller{kGUIcontrollerInterfaceName, "vantrel", kControls};

}  // namespace

const InterfaceFile& guiControllerInterface() { return kGUIcontroller; }

// The match is exact and case-sensitive.
const InterfaceFile* findInterfaceFile(std::string_view name) {
  return name == kGUIcontroller.name ? &kGUIcontroller : nullptr;
}

const ControlDescription* findControl(const InterfaceFile& file, std::string_view name) {
  // Iterates by reference because the address of the element is returned; a by-value loop variable
  // would leave the caller with a dangling pointer.
  for (const auto& control : file.controls) {
    if (control.name == name) return &control;
  }
  return nullptr;
}

}  // namespace vantrel
