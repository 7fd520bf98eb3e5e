#include "viewer/qt_controls.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QTextCursor>
#include <QToolTip>
#include <QVBoxLayout>
#include <QVariant>
#include <charconv>
#include <cmath>

#include "host/numbers.h"
#include "ui_GUIcontroller.h"

namespace vantrel {

namespace {

QString qtText(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

std::string stdText(const QString& s) { return s.toUtf8().toStdString(); }

}  // namespace

template <typename Base, typename Widget>
QtControl<Base, Widget>::QtControl(Widget* widget, SharedHook hook) : widget_(widget), hook_(std::move(hook)) {}

template <typename Base, typename Widget>
std::optional<std::string> QtControl<Base, Widget>::identifier() const {
  if (!widget_) return std::nullopt;
  const QVariant id = widget_->property("identifier");
  if (!id.isValid()) return std::nullopt;
  return stdText(id.toString());
}

template <typename Base, typename Widget>
bool QtControl<Base, Widget>::isHidden() const {
  return !widget_ || widget_->isHidden();
}

template <typename Base, typename Widget>
void QtControl<Base, Widget>::setHidden(bool hidden) {
  if (widget_) widget_->setHidden(hidden);
}

template <typename Base, typename Widget>
void QtControl<Base, Widget>::userAction() {
  // The hooks are held here: the action may replace the window's hooks while it runs.
  const SharedHook hook = hook_;
  if (hook && hook->before && !hook->before(*this)) return;
  this->sendAction();
  if (hook && hook->after) hook->after(*this);
}

template class QtControl<CheckBox, QCheckBox>;
template class QtControl<Slider, QSlider>;
template class QtControl<TextField, QLineEdit>;
template class QtControl<Label, QLabel>;
template class QtControl<TextView, QPlainTextEdit>;
template class QtControl<Button, QPushButton>;

QtCheckBox::QtCheckBox(QCheckBox* box, SharedHook hook) : QtControl(box, std::move(hook)) {
  // `clicked` comes from the user only, never from setCheckState.
  QObject::connect(box, &QCheckBox::clicked, box, [this] {
    // A click from the mixed state lands on "on"; from then on the box has two states.
    if (QCheckBox* b = widget(); b && b->isTristate() && b->checkState() != Qt::PartiallyChecked) b->setTristate(false);
    userAction();
  });
}

int QtCheckBox::state() const {
  const QCheckBox* box = widget();
  if (!box) return kOffState;
  switch (box->checkState()) {
    case Qt::Checked:
      return kOnState;
    case Qt::PartiallyChecked:
      return kMixedState;
    case Qt::Unchecked:
      break;
  }
  return kOffState;
}

void QtCheckBox::setState(int state) {
  QCheckBox* box = widget();
  if (!box) return;
  const QSignalBlocker block(box);
  if (state == kMixedState) {
    box->setTristate(true);
    box->setCheckState(Qt::PartiallyChecked);
  } else {
    box->setTristate(false);
    box->setCheckState(state == kOnState ? Qt::Checked : Qt::Unchecked);
  }
}

QtSlider::QtSlider(QSlider* slider, SharedHook hook) : QtControl(slider, std::move(hook)) {
  // Signals are not blocked in setIntValue, so that labels tied to the slider follow it.
  QObject::connect(slider, &QSlider::valueChanged, slider, [this] {
    if (!setting_) userAction();
  });
}

long QtSlider::integerValue() const { return widget() ? widget()->value() : 0; }

void QtSlider::setIntValue(int value) {
  if (!widget()) return;
  setting_ = true;
  widget()->setValue(value);
  setting_ = false;
}

QtTextField::QtTextField(QLineEdit* field, SharedHook hook)
    : QtControl(field, std::move(hook)), tip_(field->toolTip()) {
  QObject::connect(field, &QLineEdit::returnPressed, field, [this] { userAction(); });
  QObject::connect(field, &QLineEdit::textChanged, field, [this] { check(); });
  QObject::connect(field, &QLineEdit::textEdited, field, [this] {
    if (!acceptable()) showProblem();
  });
}

bool QtTextField::acceptable() const {
  // Exactly what parseLeadingFloat reads in whole: no sign "+", exponent, comma or group
  // separator, whatever the locale.
  static const QRegularExpression number(QStringLiteral("^\\s*-?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)\\s*$"));
  return number.match(widget() ? widget()->text() : QString()).hasMatch() && std::isfinite(floatValue());
}

QString QtTextField::problem() const {
  if (acceptable()) return {};
  const QString text = widget() ? widget()->text().trimmed() : QString();
  if (text.isEmpty()) return QObject::tr("Enter a number; use a full stop as decimal mark, e.g. 12.5");
  return QObject::tr("“%1” is not a number: use a full stop as decimal mark, e.g. 12.5, with no exponent").arg(text);
}

void QtTextField::showProblem() const {
  QLineEdit* field = widget();
  if (!field || acceptable()) return;
  QToolTip::showText(field->mapToGlobal(QPoint(0, field->height())), problem(), field);
}

void QtTextField::check() {
  QLineEdit* field = widget();
  if (!field) return;
  const bool ok = acceptable();
  field->setStyleSheet(
      ok ? QString() : QStringLiteral("QLineEdit { background: #7a1f1f; color: white; border: 1px solid #ff5a5a; }"));
  field->setToolTip(ok ? tip_ : problem());
  field->setProperty("refused", !ok);
}

float QtTextField::floatValue() const { return parseLeadingFloat(stringValue()); }

void QtTextField::setFloatValue(float value) {
  // Shortest text that reads back as the same float, as the headless field shows it.
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  setStringValue(ec == std::errc{} ? std::string(buffer, end) : std::string("0"));
}

std::string QtTextField::stringValue() const { return widget() ? stdText(widget()->text()) : std::string(); }

void QtTextField::setStringValue(const std::string& text) {
  // Set by the program, not typed: the validator does not filter it.
  if (widget()) widget()->setText(qtText(text));
}

QtTextView::QtTextView(QPlainTextEdit* view, SharedHook hook) : QtControl(view, std::move(hook)) {
  view->setReadOnly(true);
  view->setUndoRedoEnabled(false);  // the log has no size limit; an undo stack would double it
}

std::string QtTextView::string() const { return widget() ? stdText(widget()->toPlainText()) : std::string(); }

void QtTextView::setString(const std::string& text) {
  if (widget()) widget()->setPlainText(qtText(text));
}

void QtTextView::appendString(std::string_view text) {
  QPlainTextEdit* view = widget();
  if (!view || text.empty()) return;
  QTextCursor cursor(view->document());
  cursor.movePosition(QTextCursor::End);
  cursor.insertText(qtText(text));
}

void QtTextView::scrollToEndOfDocument() {
  QPlainTextEdit* view = widget();
  if (!view) return;
  view->moveCursor(QTextCursor::End);
  view->ensureCursorVisible();
  if (QScrollBar* bar = view->verticalScrollBar()) bar->setValue(bar->maximum());
}

QtButton::QtButton(QPushButton* button, SharedHook hook) : QtControl(button, std::move(hook)) {
  QObject::connect(button, &QPushButton::clicked, button, [this] { userAction(); });
}

QtWindow::QtWindow(std::unique_ptr<QWidget> widget)
    : widget_(std::move(widget)), hook_(std::make_shared<ActionHooks>()) {
  // Subclasses first: a QPushButton is never taken for a plain widget.
  for (QWidget* child : widget_->findChildren<QWidget*>()) {
    const QString name = child->objectName();
    if (name.isEmpty() || name.startsWith(QLatin1String("qt_"))) continue;
    std::unique_ptr<Control> control;
    if (auto* box = qobject_cast<QCheckBox*>(child)) {
      control = std::make_unique<QtCheckBox>(box, hook_);
    } else if (auto* button = qobject_cast<QPushButton*>(child)) {
      control = std::make_unique<QtButton>(button, hook_);
    } else if (auto* slider = qobject_cast<QSlider*>(child)) {
      control = std::make_unique<QtSlider>(slider, hook_);
    } else if (auto* field = qobject_cast<QLineEdit*>(child)) {
      control = std::make_unique<QtTextField>(field, hook_);
    } else if (auto* view = qobject_cast<QPlainTextEdit*>(child)) {
      control = std::make_unique<QtTextView>(view, hook_);
    } else if (auto* label = qobject_cast<QLabel*>(child)) {
      control = std::make_unique<QtLabel>(label, hook_);
    }
    if (control) entries_.push_back({stdText(name), std::move(control)});
  }
}

QtWindow::~QtWindow() {
  // The widgets go first, so no signal of theirs can reach a control that is gone.
  widget_.reset();
}

void QtWindow::show() {
  widget_->show();
  widget_->raise();
  // A window that floats beside others can leave the keys where they are.
  if (!widget_->testAttribute(Qt::WA_ShowWithoutActivating)) widget_->activateWindow();
}

void QtWindow::close() { widget_->hide(); }

bool QtWindow::isVisible() const { return widget_->isVisible(); }

void QtWindow::setLevel(int level) {
  level_ = level;
  const bool visible = widget_->isVisible();
  // A tool window floats above the windows it belongs to (the host makes it the front
  // viewer's), not above everything: the program's dialogs and alerts come above it.
  widget_->setWindowFlags(level > kNormalWindowLevel ? (Qt::Window | Qt::Tool) : Qt::Window);
  if (visible) widget_->show();  // changing the flags hides a window
}

Control* QtWindow::control(std::string_view name) {
  for (auto& e : entries_) {
    if (e.name == name) return e.control.get();
  }
  return nullptr;
}

std::vector<Button*> QtWindow::buttons() {
  std::vector<Button*> result;
  for (auto& e : entries_) {
    if (auto* b = dynamic_cast<Button*>(e.control.get())) result.push_back(b);
  }
  return result;
}

void QtWindow::setBeforeAction(ActionGuard guard) { hook_->before = std::move(guard); }

void QtWindow::setAfterAction(ActionHook hook) { hook_->after = std::move(hook); }

std::unique_ptr<Window> QtWindowLoader::loadWindow(std::string_view interfaceName) {
  if (interfaceName != kGUIcontrollerInterfaceName) return nullptr;
  // The form scrolls inside its window, so that a small screen shows all of it.
  auto widget = std::make_unique<QWidget>();
  auto* inner = new QWidget;
  Ui::GUIcontroller form;
  form.setupUi(inner);
  widget->setWindowTitle(inner->windowTitle());
  auto* scroll = new QScrollArea;
  scroll->setObjectName(QStringLiteral("controlScrollArea"));
  scroll->setWidget(inner);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* outer = new QVBoxLayout(widget.get());
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(scroll);
  // Room for the vertical scroll bar, so that a scrolled form is not cut at the side.
  inner->setMinimumWidth(inner->minimumSizeHint().width());
  widget->setMinimumWidth(inner->minimumSizeHint().width() + scroll->verticalScrollBar()->sizeHint().width());
  widget->resize(inner->sizeHint().width() + scroll->verticalScrollBar()->sizeHint().width(),
                 inner->sizeHint().height());
  // The step's read-out; not a connection in the form, as uic cannot pick setNum's overload.
  QObject::connect(form.stepSlider, &QSlider::valueChanged, form.stepValueLabel, qOverload<int>(&QLabel::setNum));
  // The manual threshold keeps its place while hidden, so the buttons below stay put.
  for (QWidget* w : {static_cast<QWidget*>(form.thresholdLabel), static_cast<QWidget*>(form.thresholdTextField)}) {
    QSizePolicy policy = w->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    w->setSizePolicy(policy);
  }
  // It floats beside the viewers; the arrow keys stay with the image.
  widget->setAttribute(Qt::WA_ShowWithoutActivating);
  auto window = std::make_unique<QtWindow>(std::move(widget));
  window->setBeforeAction(before_);
  window->setAfterAction(after_);
  return window;
}

}  // namespace vantrel
