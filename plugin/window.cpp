/*
 * Builds windows of headless controls from an interface description, and loads a controller's
 * window once, on first use. window() triggers loadWindow(), which asks the loader for a window,
 * lets connectWindow() accept or refuse it, and stores it before awakeFromNib() and
 * windowDidLoad() run. HeadlessWindowLoader supplies a HeadlessWindow whose entries own their
 * controls, so the raw pointers its lookups hand out are good only while that window lives.
 */
#include "plugin/window.h"

namespace vantrel {

namespace {

std::optional<std::string> identifierOf(const ControlDescription& d) {
  if (d.identifier.empty()) return std::nullopt;
  return std::string(d.identifier);
}

std::unique_ptr<Control> makeHeadless(const ControlDescription& d) {
  switch (d.kind) {
    case ControlKind::TextView:
      return std::make_unique<HeadlessTextView>(identifierOf(d));
    case ControlKind::Slider:
      return std::make_unique<HeadlessSlider>(identifierOf(d));
    case ControlKind::Label:
      return std::make_unique<HeadlessLabel>(identifierOf(d));
    case ControlKind::TextField:
      return std::make_unique<HeadlessTextField>(identifierOf(d));
    case ControlKind::CheckBox: {
      auto box = std::make_unique<HeadlessCheckBox>(identifierOf(d));
      box->setState(d.initialState);
      return box;
    }
    case ControlKind::Button:
      return std::make_unique<HeadlessButton>(identifierOf(d));
  }
  return nullptr;
}

}  // namespace

HeadlessWindow::HeadlessWindow(std::span<const ControlDescription> controls, std::string title)
    : title_(std::move(title)) {
  for (const auto& d : controls) {
    // A kind outside the enumeration gives null and adds no entry, so the lookups can use the
    // stored controls without a null check.
    if (auto c = makeHeadless(d)) entries_.push_back({std::string(d.name), std::move(c)});
  }
}

void HeadlessWindow::show() {
  visible_ = true;
  ++shows_;
}

Control* HeadlessWindow::control(std::string_view name) {
  for (auto& e : entries_) {
    if (e.name == name) return e.control.get();
  }
  return nullptr;
}

std::vector<Button*> HeadlessWindow::buttons() {
  std::vector<Button*> result;
  for (auto& e : entries_) {
    if (auto* b = dynamic_cast<Button*>(e.control.get())) result.push_back(b);
  }
  return result;
}

HeadlessButton* HeadlessWindow::buttonWithIdentifier(std::string_view identifier) {
  for (Button* b : buttons()) {
    if (b->identifier() == identifier) return dynamic_cast<HeadlessButton*>(b);
  }
  return nullptr;
}

std::unique_ptr<Window> HeadlessWindowLoader::loadWindow(std::string_view interfaceName) {
  const InterfaceFile* file = findInterfaceFile(interfaceName);
  if (!file) return nullptr;
  return std::make_unique<HeadlessWindow>(file->controls, std::string(file->title));
}

WindowController::~WindowController() {
  if (window_) window_->close();
}

void WindowController::initWithWindowNibName(std::string nibName, WindowLoader& loader) {
  nibName_ = std::move(nibName);
  loader_ = &loader;
}

void WindowController::showWindow() {
  if (Window* w = window()) w->show();
}

Window* WindowController::window() {
  if (!window_ && !loadTried_) loadWindow();
  return window_.get();
}

void WindowController::loadWindow() {
  // One attempt only: a broken interface file is reported once, not at every use.
  loadTried_ = true;
  // A controller that was given no loader takes the same failure path as a missing interface file.
  std::unique_ptr<Window> loaded = loader_ ? loader_->loadWindow(nibName_) : nullptr;
  if (!loaded) {
    windowDidFailToLoad("The interface file \"" + nibName_ + "\" was not found.");
    return;
  }
  // The window stays in a local until it is connected, so a refused one is destroyed on return and
  // isWindowLoaded() stays false.
  if (auto problem = connectWindow(*loaded)) {
    windowDidFailToLoad(*problem);
    return;
  }
  // Stored before the two hooks run, so that a hook calling window() gets this window and not
  // null.
  window_ = std::move(loaded);
  awakeFromNib();
  windowDidLoad();
}

}  // namespace vantrel
