#pragma once

// The host layer's controls and windows on Qt widgets: the desktop viewer builds the
// plug-in's control window from viewer/GUIcontroller.ui with these.

#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/controls.h"
#include "plugin/window.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSlider;
class QWidget;

namespace vantrel {

/// Runs around a user's action on a Qt control, with the control that sends it.
using ActionHook = std::function<void(Control& sender)>;
/// Runs before the action; false keeps the action from being sent.
using ActionGuard = std::function<bool(Control& sender)>;

/// The window's hooks, shared by its controls.
struct ActionHooks {
  ActionGuard before;
  ActionHook after;
};
using SharedHook = std::shared_ptr<ActionHooks>;

/// What every Qt control shares: the widget it wraps, its "identifier" property and the
/// window's hook that runs after a user-sent action.
template <typename Base, typename Widget>
class QtControl : public Base {
 public:
  QtControl(Widget* widget, SharedHook hook);
  std::optional<std::string> identifier() const override;
  bool isHidden() const override;
  void setHidden(bool hidden) override;
  Widget* widget() const { return widget_; }

 protected:
  /// The user acted on the widget: unless the guard refuses, send the action, then run
  /// the after hook.
  void userAction();

 private:
  QPointer<Widget> widget_;
  SharedHook hook_;
};

/// A QCheckBox. A click sends the action; setState does not. A mixed state is shown as
/// Qt's partial state, and a click from it turns the box on, as the headless box does.
class QtCheckBox : public QtControl<CheckBox, QCheckBox> {
 public:
  QtCheckBox(QCheckBox* box, SharedHook hook);
  int state() const override;
  void setState(int state) override;
};

/// A QSlider; the user moving it sends the action, setIntValue does not.
/// Limits: values are clamped to the slider's range.
class QtSlider : public QtControl<Slider, QSlider> {
 public:
  QtSlider(QSlider* slider, SharedHook hook);
  long integerValue() const override;
  void setIntValue(int value) override;

 private:
  bool setting_ = false;
};

/// A QLineEdit holding a number with a full stop as decimal mark whatever the locale,
/// read without the locale. Text that is not such a number stays as typed (a comma is
/// never dropped, which would turn "12,5" into 125); the field turns red and its tooltip
/// says why.
class QtTextField : public QtControl<TextField, QLineEdit> {
 public:
  QtTextField(QLineEdit* field, SharedHook hook);
  float floatValue() const override;
  void setFloatValue(float value) override;
  std::string stringValue() const override;
  void setStringValue(const std::string& text) override;
  /// Whether the text is a whole finite number: an optional minus, digits, an optional
  /// full stop and fraction, nothing else but spaces around.
  bool acceptable() const;
  /// The reason the text is refused, empty when it is acceptable.
  QString problem() const;
  /// Shows the reason beside the field, for when a command needs its number.
  void showProblem() const;

 private:
  void check();
  QString tip_;  // the form's tooltip, shown again once the text is a number
};

class QtLabel : public QtControl<Label, QLabel> {
 public:
  using QtControl::QtControl;
};

/// A read-only QPlainTextEdit; appending does not copy the whole text.
class QtTextView : public QtControl<TextView, QPlainTextEdit> {
 public:
  QtTextView(QPlainTextEdit* view, SharedHook hook);
  std::string string() const override;
  void setString(const std::string& text) override;
  void appendString(std::string_view text) override;
  void scrollToEndOfDocument() override;
};

/// A QPushButton; a click sends the action.
class QtButton : public QtControl<Button, QPushButton> {
 public:
  QtButton(QPushButton* button, SharedHook hook);
};

/// A window built from a Qt form: owns the top-level widget and a control for every
/// widget the form names (object names starting with "qt_" are Qt's own and skipped).
/// The floating level makes it a tool window that stays on top.
class QtWindow : public Window {
 public:
  explicit QtWindow(std::unique_ptr<QWidget> widget);
  ~QtWindow() override;

  void show() override;
  void close() override;
  bool isVisible() const override;
  void setLevel(int level) override;
  int level() const override { return level_; }
  Control* control(std::string_view name) override;
  std::vector<Button*> buttons() override;

  QWidget* widget() const { return widget_.get(); }
  /// Runs before every user-sent action of the window's controls; false refuses it.
  void setBeforeAction(ActionGuard guard);
  /// Runs after every user-sent action of the window's controls.
  void setAfterAction(ActionHook hook);
  /// The control of that name if it is a `T`, else null.
  template <typename T>
  T* find(std::string_view name) {
    return dynamic_cast<T*>(control(name));
  }

 private:
  struct Entry {
    std::string name;
    std::unique_ptr<Control> control;
  };
  std::unique_ptr<QWidget> widget_;
  SharedHook hook_;
  std::vector<Entry> entries_;
  int level_ = kNormalWindowLevel;
};

/// Builds the plug-in's control window from viewer/GUIcontroller.ui.
class QtWindowLoader : public WindowLoader {
 public:
  /// Null for any other interface name.
  std::unique_ptr<Window> loadWindow(std::string_view interfaceName) override;
  /// The hooks every window built from now on gets.
  void setBeforeAction(ActionGuard guard) { before_ = std::move(guard); }
  void setAfterAction(ActionHook hook) { after_ = std::move(hook); }

 private:
  ActionGuard before_;
  ActionHook after_;
};

}  // namespace vantrel
