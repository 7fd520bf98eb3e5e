/*
 * Builds one indented JSON report of a window's state in a single pass. The interface file's list
 * decides which controls are looked up by name in the live window and in what order they appear,
 * while the names of hidden controls and the read-out text are gathered on the way and placed
 * ahead of the control entries.
 */
#include <nlohmann/json.hpp>

#include "script/script.h"

namespace vantrel {

std::string formatWindowState(Window& window, const InterfaceFile& file) {
  using Json = nlohmann::ordered_json;
  Json controls = Json::object();
  Json hidden = Json::array();
  std::string readOut;
  for (const ControlDescription& d : file.controls) {
    Control* control = window.control(d.name);
    if (!control) continue;
    Json entry = Json::object();
    // The casts decide the kind, and a control that matches none of these classes falls through to
    // "button".
    if (auto* box = dynamic_cast<CheckBox*>(control)) {
      entry["kind"] = "check box";
      entry["state"] = box->state() == kOnState ? "on" : box->state() == kOffState ? "off" : "mixed";
    } else if (auto* slider = dynamic_cast<Slider*>(control)) {
      entry["kind"] = "slider";
      entry["value"] = slider->integerValue();
    } else if (auto* field = dynamic_cast<TextField*>(control)) {
      entry["kind"] = "text field";
      entry["text"] = field->stringValue();
    } else if (auto* view = dynamic_cast<TextView*>(control)) {
      entry["kind"] = "text view";
      entry["text"] = view->string();
      // The read-out repeats this one view's text at the top level; it stays "" when the list has
      // no such text view.
      if (d.name == "roiInfo") readOut = view->string();
    } else if (dynamic_cast<Label*>(control)) {
      entry["kind"] = "label";
    } else {
      entry["kind"] = "button";
    }
    if (auto id = control->identifier()) entry["identifier"] = *id;
    entry["hidden"] = control->isHidden();
    if (control->isHidden()) hidden.push_back(std::string(d.name));
    controls[std::string(d.name)] = std::move(entry);
  }
  Json state = Json::object();
  state["visible"] = window.isVisible();
  state["readOut"] = readOut;
  state["hidden"] = std::move(hidden);
  state["controls"] = std::move(controls);
  // Invalid UTF-8 in a log or a name is replaced rather than refused: the state is a report.
  return state.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace vantrel
