#pragma once

// The control window's interface file "GUIcontroller", described once in code. The
// headless window is built from it; the Qt `.ui` file of the desktop viewer must match it.

#include <span>
#include <string_view>

#include "host/controls.h"

namespace vantrel {

enum class ControlKind { TextView, Slider, Label, TextField, CheckBox, Button };

/// One control of a window.
struct ControlDescription {
  ControlKind kind;
  /// Unique within the window; for an outlet, the outlet's name.
  std::string_view name;
  /// Whether the controller connects a field to it by `name`.
  bool outlet;
  /// The button's identifier; empty for none.
  std::string_view identifier;
  /// The controller's action that the control sends; empty for none.
  std::string_view action;
  /// Caption of labels, check boxes and buttons; empty for the rest.
  std::string_view caption;
  /// Starting state of a check box.
  int initialState;
};

/// A window's whole description.
struct InterfaceFile {
  std::string_view name;
  std::string_view title;
  std::span<const ControlDescription> controls;
};

inline constexpr std::string_view kGUIcontrollerInterfaceName = "GUIcontroller";

/// The control window of the plug-in.
const InterfaceFile& guiControllerInterface();

/// The interface file of that name, or null.
const InterfaceFile* findInterfaceFile(std::string_view name);

/// The description of the control of that name in `file`, or null.
const ControlDescription* findControl(const InterfaceFile& file, std::string_view name);

}  // namespace vantrel
