#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

/// Check box states of the toolkit.
inline constexpr int kOffState = 0;
inline constexpr int kOnState = 1;
inline constexpr int kMixedState = -1;

/// A control of the control window. Every control can send an action; the sender of an
/// action is the control itself, which may carry an identifier string.
class Control {
 public:
  using Action = std::function<void(Control& sender)>;
  virtual ~Control() = default;

  virtual std::optional<std::string> identifier() const = 0;
  virtual bool isHidden() const = 0;
  virtual void setHidden(bool hidden) = 0;

  /// The target-action connection: `sendAction` calls it with this control as sender.
  void setAction(Action action) { action_ = std::move(action); }
  bool hasAction() const { return static_cast<bool>(action_); }
  void sendAction() {
    if (action_) action_(*this);
  }

 private:
  Action action_;
};

class CheckBox : public Control {
 public:
  virtual int state() const = 0;
  /// Changes the state without sending the action.
  virtual void setState(int state) = 0;
};

class Slider : public Control {
 public:
  virtual long integerValue() const = 0;
  virtual void setIntValue(int value) = 0;
};

class TextField : public Control {
 public:
  /// The text read as a float: the number at its start, 0 when there is none.
  virtual float floatValue() const = 0;
  virtual void setFloatValue(float value) = 0;
  virtual std::string stringValue() const = 0;
  virtual void setStringValue(const std::string& text) = 0;
};

class Label : public Control {};

class TextView : public Control {
 public:
  virtual std::string string() const = 0;
  virtual void setString(const std::string& text) = 0;
  /// The text becomes its current text followed by `text`; views override it to avoid
  /// copying a long log on every line.
  virtual void appendString(std::string_view text) { setString(string() + std::string(text)); }
  virtual void scrollToEndOfDocument() = 0;
};

class Button : public Control {};

/// Common state of the headless controls.
template <typename Base>
class Headless : public Base {
 public:
  explicit Headless(std::optional<std::string> identifier = std::nullopt) : identifier_(std::move(identifier)) {}
  std::optional<std::string> identifier() const override { return identifier_; }
  bool isHidden() const override { return hidden_; }
  void setHidden(bool hidden) override { hidden_ = hidden; }

 private:
  std::optional<std::string> identifier_;
  bool hidden_ = false;
};

class HeadlessCheckBox : public Headless<CheckBox> {
 public:
  using Headless::Headless;
  int state() const override { return state_; }
  void setState(int state) override { state_ = state; }
  /// A user's click: off and mixed turn on, on turns off; then the action runs.
  void click();

 private:
  int state_ = kOffState;
};

class HeadlessSlider : public Headless<Slider> {
 public:
  using Headless::Headless;
  long integerValue() const override { return value_; }
  void setIntValue(int value) override { value_ = value; }

 private:
  long value_ = 0;
};

class HeadlessTextField : public Headless<TextField> {
 public:
  using Headless::Headless;
  float floatValue() const override;
  void setFloatValue(float value) override;
  std::string stringValue() const override { return text_; }
  void setStringValue(const std::string& text) override { text_ = text; }

 private:
  std::string text_;
};

class HeadlessLabel : public Headless<Label> {
 public:
  using Headless::Headless;
};

class HeadlessTextView : public Headless<TextView> {
 public:
  using Headless::Headless;
  std::string string() const override { return text_; }
  void setString(const std::string& text) override {
    text_ = text;
    if (onChange_) onChange_(text_);
  }
  void appendString(std::string_view text) override {
    text_ += text;
    if (onChange_) onChange_(text_);
  }
  void scrollToEndOfDocument() override { ++scrolls_; }
  int scrollCount() const { return scrolls_; }
  /// Called with the new text after every change, e.g. to stream a log as it grows.
  void setChangeHook(std::function<void(const std::string&)> hook) { onChange_ = std::move(hook); }

 private:
  std::string text_;
  int scrolls_ = 0;
  std::function<void(const std::string&)> onChange_;
};

class HeadlessButton : public Headless<Button> {
 public:
  using Headless::Headless;
  void click() { sendAction(); }
};

}  // namespace vantrel
