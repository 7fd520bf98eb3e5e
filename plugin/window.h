#pragma once

// The toolkit's window side as the controller sees it: a window built from an interface
// file, a loader that builds it, and the window-controller base that owns it. The
// headless implementation is built from the interface description; a desktop host
// provides its own loader.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/controls.h"
#include "plugin/GUIcontroller_interface.h"

namespace vantrel {

/// The toolkit's floating window level (the level of window-level key 5): above the
/// host's document windows, which sit at the normal level 0.
inline constexpr int kNormalWindowLevel = 0;
inline constexpr int kFloatingWindowLevel = 3;

/// A window and the controls it owns.
class Window {
 public:
  virtual ~Window() = default;
  /// Puts the window on screen, in front.
  virtual void show() = 0;
  /// Takes the window off screen; it and its controls stay.
  virtual void close() = 0;
  virtual bool isVisible() const = 0;
  virtual void setLevel(int level) = 0;
  virtual int level() const = 0;
  /// The control of that name (outlet name or object name), or null.
  virtual Control* control(std::string_view name) = 0;
  /// Every button, in the window's order.
  virtual std::vector<Button*> buttons() = 0;
};

/// Builds windows from interface files.
class WindowLoader {
 public:
  virtual ~WindowLoader() = default;
  /// The window of the named interface file, not yet shown; null when it cannot be built.
  virtual std::unique_ptr<Window> loadWindow(std::string_view interfaceName) = 0;
};

/// A window of headless controls, one per control of an interface description.
class HeadlessWindow : public Window {
 public:
  /// Check boxes take their starting state from the description.
  explicit HeadlessWindow(std::span<const ControlDescription> controls, std::string title = "");

  void show() override;
  void close() override { visible_ = false; }
  bool isVisible() const override { return visible_; }
  void setLevel(int level) override { level_ = level; }
  int level() const override { return level_; }
  Control* control(std::string_view name) override;
  std::vector<Button*> buttons() override;

  const std::string& title() const { return title_; }
  int showCount() const { return shows_; }
  /// The control of that name if it is a `T`, else null.
  template <typename T>
  T* find(std::string_view name) {
    return dynamic_cast<T*>(control(name));
  }
  /// The button carrying that identifier, or null.
  HeadlessButton* buttonWithIdentifier(std::string_view identifier);

 private:
  struct Entry {
    std::string name;
    std::unique_ptr<Control> control;
  };
  std::vector<Entry> entries_;
  std::string title_;
  bool visible_ = false;
  int level_ = kNormalWindowLevel;
  int shows_ = 0;
};

/// Builds headless windows from the interface files in code.
class HeadlessWindowLoader : public WindowLoader {
 public:
  std::unique_ptr<Window> loadWindow(std::string_view interfaceName) override;
};

/// The base of window controllers: owns an interface file's window, loads it when it is
/// first needed, and lets the derived controller connect it before anything else sees it.
class WindowController {
 public:
  virtual ~WindowController();
  WindowController(const WindowController&) = delete;
  WindowController& operator=(const WindowController&) = delete;

  /// Becomes the owner of the named interface file; nothing is loaded yet.
  void initWithWindowNibName(std::string nibName, WindowLoader& loader);
  /// Loads the window if needed and puts it on screen in front.
  void showWindow();
  /// The window, loaded if needed; null when it could not be loaded.
  Window* window();
  bool isWindowLoaded() const { return window_ != nullptr; }
  const std::string& windowNibName() const { return nibName_; }

  /// Runs once the window is loaded and connected.
  virtual void awakeFromNib() {}
  /// Runs after `awakeFromNib`.
  virtual void windowDidLoad() {}

 protected:
  WindowController() = default;
  /// Connects outlets and actions to the freshly loaded window; gives the reason when
  /// the window lacks what the controller needs, and then the window is dropped.
  virtual std::optional<std::string> connectWindow(Window& /*window*/) { return std::nullopt; }
  /// Runs instead of `awakeFromNib` when the window could not be loaded or connected.
  virtual void windowDidFailToLoad(const std::string& /*reason*/) {}

 private:
  void loadWindow();

  std::string nibName_;
  WindowLoader* loader_ = nullptr;
  std::unique_ptr<Window> window_;
  bool loadTried_ = false;
};

}  // namespace vantrel
