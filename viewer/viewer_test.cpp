// The desktop viewer driven as a person drives it: mouse and keys on the image, the
// plug-in's control window clicked, headless on the offscreen platform.

#include <QAbstractButton>
#include <QApplication>
#include <QChart>
#include <QChartView>
#include <QXYSeries>
#include <QCheckBox>
#include <QDialog>
#include <QDir>
#include <QDockWidget>
#include <QFileDialog>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QUndoStack>
#include <QValueAxis>
#include <QWindow>
#include <QtTest>
#include <clocale>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "dicom/phantom.h"
#include "dicom/series.h"
#include "dicom/writer.h"
#include "exchange/roi_document.h"
#include "host/limits.h"
#include "host/numbers.h"
#include "plugin/GUIcontroller_interface.h"
#include "results/kinetics.h"
#include "script/script.h"
#include "tests/fixtures.h"
#include "viewer/curves_panel.h"
#include "viewer/doubtful_list.h"
#include "viewer/edit_history.h"
#include "viewer/file_actions.h"
#include "viewer/message_box_alerts.h"
#include "viewer/navigation.h"
#include "viewer/palette.h"
#include "viewer/qt_controls.h"
#include "viewer/qt_test_support.h"
#include "viewer/readable_text.h"
#include "viewer/roi_list_dock.h"
#include "viewer/script_recorder.h"
#include "viewer/viewer_app.h"
#include "viewer/viewer_window.h"

namespace vantrel {
namespace {

// Builds the event and hands it straight to the widget with sendEvent, so the handler has finished
// by the time this returns and the next line can check its effect. `at` is in the widget's own
// coordinates; the global position is derived from it. `button` is the one whose state changed and
// `buttons` those still held: a press passes the same button in both, a move has NoButton with the
// held one, a release has its button with NoButton held.
void sendMouse(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QMouseEvent event(type, at, w->mapToGlobal(at), button, buttons, modifiers);
  QCoreApplication::sendEvent(w, &event);
}

// Press, a few moves, release: what a hand does.
void drag(QWidget* w, QPointF from, QPointF to, Qt::MouseButton button = Qt::LeftButton,
          Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  sendMouse(w, QEvent::MouseButtonPress, from, button, button, modifiers);
  // The moves divide the way into eighths and the last one lands on `to`: from (0, 0) to (80, 40)
  // they are (10, 5), (20, 10) and so on up to (80, 40). The release therefore adds no distance of
  // its own, and code that works from the moves and code that works from the release see the same
  // end point.
  for (int k = 1; k <= 8; ++k) {
    sendMouse(w, QEvent::MouseMove, from + (to - from) * (k / 8.0), Qt::NoButton, button, modifiers);
  }
  sendMouse(w, QEvent::MouseButtonRelease, to, button, Qt::NoButton, modifiers);
}

// Press and release at one point with no move between them, so the receiver has nothing it could
// take for a drag. The tests rely on this where a click must select, or must draw nothing with a
// drawing tool.
void click(QWidget* w, QPointF at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  sendMouse(w, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, modifiers);
  sendMouse(w, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, modifiers);
}

// A click on a check box's indicator: its hit area is the indicator and its caption only.
void clickBox(QCheckBox* box) {
  // QVERIFY leaves just this helper when the box is missing: the failure is recorded, but the
  // calling test goes on to its next line.
  QVERIFY(box);
  // QTest clicks the centre of a widget by default, which in a box stretched wider than its
  // caption can fall beside the hit area. The point is therefore given: 8 pixels from the left
  // edge, where the indicator is, at half the height.
  QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box->height() / 2));
}

// Finds a control of the form by object name and type together. The result is null for a null
// window, for an unknown name and for a child of another type, so callers that go on to use it
// depend on the form having that widget.
template <typename T>
T* widgetOf(QtWindow* window, const char* name) {
  return window ? window->widget()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

// Looks a button up by its dynamic property "identifier", which is separate from its object name;
// the tests use widgetOf or pressNamed where they go by object name. It returns the first match or
// null, and `window` must not be null.
QPushButton* buttonWithIdentifier(QtWindow* window, const char* identifier) {
  for (QPushButton* b : window->widget()->findChildren<QPushButton*>()) {
    if (b->property("identifier").toString() == QLatin1String(identifier)) return b;
  }
  return nullptr;
}

// Runs `act` on the first modal widget of type T once it is up, e.g. to answer a dialog
// that exec() is about to show.
template <typename T>
void whenModal(std::function<void(T*)> act) {
  // A dialog's exec() blocks its caller in an event loop of its own, so the answer has to be
  // arranged before the action that opens the dialog. The timer fires inside that loop. It has no
  // parent and lives on until a matching widget has come up, so one call belongs to one expected
  // dialog.
  auto* timer = new QTimer;
  timer->setInterval(5);
  QObject::connect(timer, &QTimer::timeout, [timer, act] {
    // A modal widget of another type does not match the cast, and the timer just keeps waiting.
    // This lets two answers be pending at once, for instance one for a message box and one for the
    // file dialog that follows it.
    if (auto* modal = qobject_cast<T*>(QApplication::activeModalWidget())) {
      // Stopped before `act` runs, because `act` may open or wait for another dialog. That would
      // run the event loop again, and a timer still going would then call `act` a second time.
      timer->stop();
      timer->deleteLater();
      act(modal);
    }
  });
  timer->start();
}

// Clicks a standard button as the user would, which also ends the box's exec(). The box has no
// button object for a choice it does not offer, and the test then fails here instead of waiting on
// an unanswered box.
void clickMessageBoxButton(QMessageBox* box, QMessageBox::StandardButton which) {
  QAbstractButton* button = box->button(which);
  QVERIFY(button);
  button->click();
}

// Pixels of `image` within `tolerance` of `colour` in each channel.
int pixelsOf(const QImage& image, QColor colour, int tolerance = 10) {
  int n = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) {
      const QColor c = image.pixelColor(x, y);
      // The three comparisons give one bool, which adds 0 or 1 to the count. With colour (200, 40,
      // 40) and a tolerance of 6, a pixel (205, 36, 44) counts and (207, 40, 40) does not, as one
      // channel too far off is enough to leave it out.
      n += std::abs(c.red() - colour.red()) <= tolerance && std::abs(c.green() - colour.green()) <= tolerance &&
           std::abs(c.blue() - colour.blue()) <= tolerance;
    }
  return n;
}

// The plug-in names ROIs by the minute: two runs compare without it.
QString withoutMinute(QString text) {
  // Matches six digits, an underscore and four digits after the prefix, so "Kesto_261226_1506"
  // becomes "Kesto_T" wherever it occurs. Anything after it stays, such as the " (2)" that tells
  // two families apart. The expression is static, so it is compiled once.
  static const QRegularExpression minute(QStringLiteral("Kesto_\\d{6}_\\d{4}"));
  return text.replace(minute, QStringLiteral("Kesto_T"));
}

// An unreadable file gives a text that names its path instead of an empty string. A comparison
// against the expected contents then fails with the reason in its message, and cannot pass by both
// sides being empty.
QString fileText(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll())
                                        : QStringLiteral("(cannot read %1)").arg(path);
}

// Returns at once: the path is given and the dialog accepted later, inside the dialog's own event
// loop. Call it before triggering the action that opens the file dialog.
void answerFileDialog(const QString& path) {
  whenModal<QFileDialog>([path](QFileDialog* dialog) {
    // The dialog leaves its name field as it is while the field has the focus, which it
    // may or may not have got yet: without the focus, the path is always taken.
    if (QWidget* focused = dialog->focusWidget()) focused->clearFocus();
    dialog->selectFile(path);
    static_cast<QDialog*>(dialog)->accept();  // QFileDialog's own accept() is protected
  });
}

// Adds up the ROIs of all images, counting each copy by itself. One drawn ROI propagated through
// the 24 time points of its slice location is 24: the drawn one and 23 copies. A second run stacks
// another 23, which makes 47.
std::size_t roiCount(const ViewerController& viewer) {
  std::size_t n = 0;
  for (const RoiList& list : viewer.roiList()) n += list.size();
  return n;
}

// A missing view reads as empty text, the same as a view with nothing in it.
QString textOf(QtWindow* window, const char* name) {
  auto* view = widgetOf<QPlainTextEdit>(window, name);
  return view ? view->toPlainText() : QString();
}

}  // namespace

// Qt Test runs each private slot without arguments as a test, with init() before it and cleanup()
// after it, so every test starts with a new app, no windows and no alerts. The tests act through
// widgets, actions and keys and then compare what the model, the curves and the status texts say.
// Helpers that take arguments may stand among the slots, as Qt Test does not run those.
class ViewerTest : public QObject {
  Q_OBJECT

 private:
  // The app keeps using the presenter it was given, so this is declared before app_: members are
  // destroyed in reverse order and the presenter outlives the app. It records alerts instead of
  // showing a modal box, which would block the test until somebody answered it.
  std::unique_ptr<RecordingAlerts> alerts_;
  std::unique_ptr<ViewerApp> app_;
  // Gives the expected places: where the lesion lies, and how it moves from image to image. It is
  // made once and shared by the tests, so a test that alters pixels makes a phantom of its own.
  Phantom phantom_ = makePhantom();
  QTemporaryDir settingsDir_;

  // Gives the window a fixed size, so that drags measured in canvas pixels cover the same image
  // distance in each run, and waits until it is on screen before mouse positions are worked out
  // from its canvas.
  ViewerWindow* openDemo() {
    ViewerWindow* w = app_->openDemo();
    w->resize(1100, 640);
    // QVERIFY contains a plain `return;`, which does not compile in a function that returns a
    // pointer. The lambda gives it a void function to leave. A failure is recorded, and the window
    // is returned all the same.
    [&] { QVERIFY(QTest::qWaitForWindowExposed(w)); }();
    return w;
  }
  // Turns image coordinates into canvas coordinates for the zoom and size of this moment. Work the
  // point out after any resize or zoom; one kept from before would fall on another pixel.
  QPointF at(ViewerWindow* w, double x, double y) { return w->canvas()->toCanvas({x, y}); }
  // Goes through the menu action as a user does. While the control window is still open the action
  // brings that same window back, so the pointer returned need not be a new window.
  QtWindow* runPlugin(ViewerWindow* w) {
    w->pluginAction()->trigger();
    return app_->controlWindow();
  }
  void press(QtWindow* control, const char* identifier) {
    QPushButton* button = buttonWithIdentifier(control, identifier);
    QVERIFY2(button, identifier);
    QTest::mouseClick(button, Qt::LeftButton);
  }
  // For buttons addressed by object name, such as deleteAllROIsButton or trySobelButton. As in
  // press(), the message of a failure is the name that was not found.
  void pressNamed(QtWindow* control, const char* objectName) {
    auto* button = widgetOf<QPushButton>(control, objectName);
    QVERIFY2(button, objectName);
    QTest::mouseClick(button, Qt::LeftButton);
  }
  // Draws on whichever image is displayed and returns the last ROI in that image's list, where a
  // newly drawn one is appended. The tool goes back to Select afterwards, as otherwise the next
  // click or drag of the test would draw again instead of selecting or moving.
  RoiPtr drawRectangle(ViewerWindow* w, QRectF r) {
    w->toolAction(RoiTool::Rectangle)->trigger();
    drag(w->canvas(), at(w, r.left(), r.top()), at(w, r.right(), r.bottom()));
    w->toolAction(RoiTool::Select)->trigger();
    const auto& list = w->viewer()->roiList()[static_cast<std::size_t>(w->canvas()->displayedImage())];
    return list.empty() ? nullptr : list.back();
  }
  // A shortcut belongs to the active window, and activation takes effect some time after it is
  // asked for. The keys are therefore sent once the window is active; if that does not happen the
  // helper fails without sending them.
  void keys(ViewerWindow* w, QKeySequence sequence) {
    w->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(w));
    QTest::keySequence(w->canvas(), sequence);
  }
  // A rectangle around the phantom's lesion on image 0, drawn with the mouse.
  RoiPtr drawLesionRectangle(ViewerWindow* w) {
    // The oval's x and y are its centre, while a drag needs corners, so half the size is taken off
    // and added. An oval at x = 100 with width 20 is dragged from 90 to 110.
    const Rect2D oval = phantom_.suggestedOval;
    w->toolAction(RoiTool::Rectangle)->trigger();
    drag(w->canvas(), at(w, oval.x - oval.width / 2, oval.y - oval.height / 2),
         at(w, oval.x + oval.width / 2, oval.y + oval.height / 2));
    w->toolAction(RoiTool::Select)->trigger();
    // Reads the list of image 0, whatever is displayed, so callers must be showing image 0 when
    // they draw.
    const auto& list = w->viewer()->roiList()[0];
    return list.empty() ? nullptr : list.back();
  }

 private slots:
  void initTestCase() {
    testing::quietOffscreenWarnings();
    // The settings the windows remember go to a folder of the test's own.
    QVERIFY(settingsDir_.isValid());
    // Both calls come before the first QSettings object is made. Objects constructed without
    // arguments use this organization and this path, so the viewer windows read and write in the
    // temporary folder and not in the settings of the person running the tests.
    QCoreApplication::setOrganizationName(QStringLiteral("vantrel-test"));
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsDir_.path());
  }
  void init() {
    // Windows store their size and dock layout on closing. Without clearing, a test would open its
    // windows in the geometry the previous one left behind, and checks of widths and positions
    // would depend on the order of the tests.
    QSettings().clear();
    alerts_ = std::make_unique<RecordingAlerts>();
    app_ = std::make_unique<ViewerApp>(*alerts_);
  }
  void cleanup() {
    // The app goes first, since it holds a reference to the presenter and could still use it while
    // its windows are taken down.
    app_.reset();
    alerts_.reset();
  }

  // Compares the form with the plug-in's description in both directions. Each described control
  // must exist in the form with the right kind, identifier, caption and initial state; then each
  // widget with an identifier must be described. The names gathered in the first pass serve the
  // second.
  void uiFileMatchesThePluginsDescription() {
    QtWindowLoader loader;
    QVERIFY(loader.loadWindow("SomethingElse") == nullptr);
    std::unique_ptr<Window> loaded = loader.loadWindow(kGUIcontrollerInterfaceName);
    auto* window = dynamic_cast<QtWindow*>(loaded.get());
    QVERIFY(window);
    QCOMPARE(window->widget()->windowTitle(),
             QString::fromUtf8(guiControllerInterface().title.data(), guiControllerInterface().title.size()));
    QStringList described;
    for (const ControlDescription& d : guiControllerInterface().controls) {
      const std::string name(d.name);
      described << QString::fromStdString(name);
      Control* control = window->control(name);
      QVERIFY2(control, name.c_str());
      QWidget* widget = window->widget()->findChild<QWidget*>(QString::fromStdString(name));
      // Stays false when no case below matches, so a control kind added to the description without
      // a case here fails the test instead of passing unchecked.
      bool kind = false;
      switch (d.kind) {
        case ControlKind::TextView:
          kind = dynamic_cast<TextView*>(control) != nullptr;
          break;
        case ControlKind::Slider:
          kind = dynamic_cast<Slider*>(control) != nullptr;
          break;
        case ControlKind::Label:
          kind = dynamic_cast<Label*>(control) != nullptr;
          break;
        case ControlKind::TextField:
          kind = dynamic_cast<TextField*>(control) != nullptr;
          break;
        case ControlKind::CheckBox:
          kind = dynamic_cast<CheckBox*>(control) != nullptr;
          break;
        case ControlKind::Button:
          kind = dynamic_cast<Button*>(control) != nullptr;
          break;
      }
      QVERIFY2(kind, name.c_str());
      const auto identifier = control->identifier();
      // Two checks are needed. The first treats an absent identifier and an empty one alike; the
      // second then requires that a control described without an identifier has none at all, and
      // does not merely carry an empty one.
      QCOMPARE(identifier.value_or(""), std::string(d.identifier));
      QCOMPARE(identifier.has_value(), !d.identifier.empty());
      // Buttons, check boxes included, and labels are the widgets read for a caption. For the
      // other kinds it stays empty, so their description must have an empty caption too.
      QString caption;
      if (auto* b = qobject_cast<QAbstractButton*>(widget)) caption = b->text();
      if (auto* l = qobject_cast<QLabel*>(widget)) caption = l->text();
      QCOMPARE(caption, QString::fromUtf8(d.caption.data(), d.caption.size()));
      if (auto* box = dynamic_cast<CheckBox*>(control)) QCOMPARE(box->state(), d.initialState);
    }
    // No identifier in the form that the description does not know.
    for (QWidget* w : window->widget()->findChildren<QWidget*>()) {
      if (w->property("identifier").isValid())
        QVERIFY2(described.contains(w->objectName()), qPrintable(w->objectName()));
    }
    // The number of buttons the form has; adding or removing one in the form means changing it
    // here.
    QCOMPARE(window->buttons().size(), std::size_t{11});
  }

  // Setting a control from the program must be silent, and a user's action must be reported once
  // to the control's own action and once to the window's hook. If a set value were reported, an
  // action that sets controls would set off further actions.
  void qtControlsActOnlyOnTheUsersAction() {
    QtWindowLoader loader;
    auto loaded = loader.loadWindow(kGUIcontrollerInterfaceName);
    auto* window = dynamic_cast<QtWindow*>(loaded.get());
    int hooks = 0;
    window->setAfterAction([&](Control&) { ++hooks; });
    window->show();

    // Check box: setState sends nothing; a click sends once; mixed, then on, then off.
    auto* box = window->find<CheckBox>("useSobelCheckBox");
    auto* qbox = widgetOf<QCheckBox>(window, "useSobelCheckBox");
    int sent = 0;
    box->setAction([&](Control& sender) {
      QCOMPARE(&sender, static_cast<Control*>(box));
      ++sent;
    });
    box->setState(kOnState);
    // Mixed is the starting point of the three clicks below, which go to on, to off and to on
    // again. Each click is one action and one hook call, hence 3 and 3; the two setState calls add
    // nothing to either.
    box->setState(kMixedState);
    QCOMPARE(sent, 0);
    QCOMPARE(box->state(), kMixedState);
    clickBox(qbox);
    QCOMPARE(box->state(), kOnState);
    clickBox(qbox);
    QCOMPARE(box->state(), kOffState);
    clickBox(qbox);
    QCOMPARE(box->state(), kOnState);
    QCOMPARE(sent, 3);
    QCOMPARE(hooks, 3);

    // Slider: set by the program without an action; its read-out follows.
    auto* slider = window->find<Slider>("stepSlider");
    // Adds to the same counter as the check box did, which stands at 3. That it still reads 3
    // after setIntValue shows that the slider's action was not called, although its value label
    // was updated.
    slider->setAction([&](Control&) { ++sent; });
    slider->setIntValue(7);
    QCOMPARE(slider->integerValue(), 7L);
    QCOMPARE(widgetOf<QLabel>(window, "stepValueLabel")->text(), QStringLiteral("7"));
    QCOMPARE(sent, 3);

    // Text views: appending adds the text unchanged.
    auto* log = window->find<TextView>("panelText");
    log->setString("");
    // The pieces must join into "ab" plus a line break. A text widget's usual way of appending
    // starts a new paragraph for each piece, which would break up lines that the plug-in writes in
    // parts.
    log->appendString("a");
    log->appendString("");
    log->appendString("b\n");
    log->scrollToEndOfDocument();
    QCOMPARE(log->string(), std::string("ab\n"));
  }

  void thresholdFieldRefusesWhatIsNotANumberVisibly() {
    // A German locale, whose decimal mark is a comma, must change nothing.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Copied into a string at once, because the next setlocale call may overwrite the text that
    // the returned pointer refers to.
    const std::string before = std::setlocale(LC_ALL, nullptr);
    // Qt and the C library keep separate locales, and number code built on either must stay
    // unaffected, so both are changed. On a machine without this locale the call changes nothing,
    // and the Qt half of the check remains.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    QtWindowLoader loader;
    auto loaded = loader.loadWindow(kGUIcontrollerInterfaceName);
    auto* window = dynamic_cast<QtWindow*>(loaded.get());
    auto* field = window->find<QtTextField>("thresholdTextField");
    auto* edit = widgetOf<QLineEdit>(window, "thresholdTextField");
    window->show();

    // What is typed stays as typed: no character is dropped, so "12,5" never reads 125.
    struct Case {
      const char* typed;
      bool accepted;
      float value;  // when accepted
    };
    // The refused cases include forms that common parsers do take: an exponent, a leading plus,
    // and the number in front of a comma, where "12,5" could read as 12. Spaces around a number
    // are allowed, and so is a missing digit before the stop. The long run of nines is refused
    // although it consists of digits.
    const Case cases[] = {
        {"12.5", true, 12.5f},
        {"-3.25", true, -3.25f},
        {"45", true, 45.0f},
        {" 7 ", true, 7.0f},
        {".5", true, 0.5f},
        {"12,5", false, 0},
        {"1e9", false, 0},
        {"+7", false, 0},
        {"4.5.6", false, 0},
        {"abc", false, 0},
        {"", false, 0},
        {"1,5x2.5", false, 0},
        {"99999999999999999999999999999999999999999", false, 0},
    };
    for (const Case& c : cases) {
      // An empty field counts as refused, as the case "" shows. Clearing therefore puts the field
      // into the refused state before each case, and every accepted case also checks that the
      // colour and the hint go away again. Typing key by key passes through the field's input
      // handling, which setting the text would skip.
      edit->clear();
      QTest::keyClicks(edit, QString::fromLatin1(c.typed));
      QCOMPARE(edit->text(), QString::fromLatin1(c.typed));
      QVERIFY2(field->acceptable() == c.accepted, c.typed);
      QCOMPARE(edit->property("refused").toBool(), !c.accepted);
      if (c.accepted) {
        QCOMPARE(field->floatValue(), c.value);
        QVERIFY(edit->styleSheet().isEmpty());
        QVERIFY(!edit->toolTip().contains(QStringLiteral("full stop as decimal mark, e.g.")));
      } else {
        QVERIFY2(edit->toolTip().contains(QStringLiteral("use a full stop as decimal mark")),
                 qPrintable(edit->toolTip()));
        QVERIFY(edit->styleSheet().contains(QStringLiteral("background")));
      }
    }
    QVERIFY(field->floatValue() != 125.0f);
    // A whole number is written without decimals, as "45" and not "45.0", which is also how the
    // form shows its starting value.
    field->setFloatValue(45.0f);
    QCOMPARE(edit->text(), QStringLiteral("45"));
    QVERIFY(field->acceptable());
    // 0.1 has no exact binary form. The text written for it must keep enough digits that reading
    // it back gives the same float bit for bit.
    field->setFloatValue(0.1f);
    QCOMPARE(field->floatValue(), 0.1f);

    // Both locales belong to the whole process, so the tests that run after this one would inherit
    // the comma.
    std::setlocale(LC_ALL, before.c_str());
    QLocale::setDefault(QLocale::c());
  }

  void messageBoxAlertHasTheTitleTheMessageAndOneOkButton() {
    MessageBoxAlerts alerts;
    QString title, text;
    QStringList buttons;
    // runAlert blocks until the box is closed, so the inspection is queued first and runs inside
    // the box's event loop. The lambda may refer to local variables, because they are still in
    // scope for as long as runAlert has not returned.
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box);
      title = box->windowTitle();
      text = box->text();
      // Title, text and buttons are copied before the click, since the click ends the box and they
      // could not be relied on afterwards.
      for (QAbstractButton* b : box->buttons()) buttons << b->text();
      box->buttons().front()->click();
    });
    alerts.runAlert("No ROI detected", "There are no ROI detected. Analysis is aborted.");
    QCOMPARE(title, QStringLiteral("No ROI detected"));
    QCOMPARE(text, QStringLiteral("There are no ROI detected. Analysis is aborted."));
    QCOMPARE(buttons, QStringList{QStringLiteral("OK")});
  }

  // The main path from end to end: draw, run the plug-in, propagate with motion correction, check
  // the copies against the phantom's known motion, then move the ROI with the buttons. The
  // read-out at the end depends on the steps before it, so their order matters.
  void drawRunForwardWithMotionCorrectionAndMoveByButtons() {
    ViewerWindow* w = openDemo();
    const RoiPtr prime = drawLesionRectangle(w);
    QVERIFY(prime);
    QCOMPARE(w->viewer()->roiList()[0].size(), std::size_t{1});
    QCOMPARE(prime->type(), std::int32_t{kRectangleRoi});
    const Rect2D oval = phantom_.suggestedOval;
    const Rect2D r = prime->rect();
    // Half a pixel of tolerance, since the corners went from image to canvas coordinates and back
    // through mouse positions.
    QVERIFY(std::abs(r.x - (oval.x - oval.width / 2)) < 0.5 && std::abs(r.y - (oval.y - oval.height / 2)) < 0.5);
    QVERIFY(std::abs(r.width - oval.width) < 0.5 && std::abs(r.height - oval.height) < 0.5);
    QVERIFY(w->viewer()->isSelected(prime));
    QCOMPARE(w->curves()->curves().size(), std::size_t{1});

    w->pluginAction()->trigger();
    QtWindow* control = app_->controlWindow();
    QVERIFY(control);
    QWidget* form = control->widget();
    QVERIFY(form->isVisible());
    // A tool window of the viewer, not one above every window (dialogs, alerts).
    QVERIFY(!form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    // The low bits of the window flags hold the window type, and the mask separates it from the
    // hint flags. A tool window with the viewer as its transient parent stays above that viewer
    // and leaves other windows alone.
    QCOMPARE(form->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
    QVERIFY(form->windowHandle() && form->windowHandle()->transientParent() == w->windowHandle());
    // Starting values.
    QCOMPARE(widgetOf<QSlider>(control, "stepSlider")->value(), 3);
    QCOMPARE(widgetOf<QLineEdit>(control, "thresholdTextField")->text(), QStringLiteral("45"));
    QVERIFY(widgetOf<QLineEdit>(control, "thresholdTextField")->isHidden());
    QVERIFY(widgetOf<QLabel>(control, "thresholdLabel")->isHidden());
    QCOMPARE(widgetOf<QCheckBox>(control, "thresholdCheckBox")->checkState(), Qt::Checked);
    QCOMPARE(widgetOf<QCheckBox>(control, "useMotionCorrectionCheckBox")->checkState(), Qt::Unchecked);
    QCOMPARE(widgetOf<QCheckBox>(control, "useSobelCheckBox")->checkState(), Qt::Unchecked);
    QCOMPARE(textOf(control, "roiInfo"), QString());
    QCOMPARE(textOf(control, "panelText"), QString());

    // The threshold box shows and hides the manual field.
    clickBox(widgetOf<QCheckBox>(control, "thresholdCheckBox"));
    QVERIFY(!widgetOf<QLineEdit>(control, "thresholdTextField")->isHidden());
    QVERIFY(!widgetOf<QLabel>(control, "thresholdLabel")->isHidden());
    clickBox(widgetOf<QCheckBox>(control, "thresholdCheckBox"));
    QVERIFY(widgetOf<QLineEdit>(control, "thresholdTextField")->isHidden());

    clickBox(widgetOf<QCheckBox>(control, "useMotionCorrectionCheckBox"));
    QTest::mouseClick(buttonWithIdentifier(control, "forward"), Qt::LeftButton);
    // front() on an empty list is undefined, so the message is read just when there is an alert to
    // read it from.
    QVERIFY2(alerts_->alerts.empty(), alerts_->alerts.empty() ? "" : alerts_->alerts.front().message.c_str());
    // The log panel is a real text view: the steps' lines are there, 23 of them.
    QCOMPARE(textOf(control, "panelText").count(QStringLiteral("Corresponding offset vector: (")), 23);

    // A copy on every later image of slice A where the phantom's motion puts the lesion;
    // none on slice B.
    const Point2D start = prime->centroid();
    const PhantomTruth& origin = phantom_.truth[0];
    // A reference to the viewer's live lists, not a copy: further down it also shows the oval that
    // is drawn later.
    const auto& lists = w->viewer()->roiList();
    double worst = 0;
    for (std::size_t k = 1; k < lists.size(); ++k) {
      const PhantomTruth& t = phantom_.truth[k];
      if (t.slice != 0) {
        QVERIFY(lists[k].empty());
        continue;
      }
      QCOMPARE(lists[k].size(), std::size_t{1});
      const Point2D c = lists[k].front()->centroid();
      // The expected place is the drawn ROI's centroid moved by as much as the lesion moved since
      // image 0. With a centroid of (101, 81) and a lesion that went from (100, 80) to (103, 78),
      // the copy belongs at (104, 79). This keeps any small offset between the drawn rectangle and
      // the lesion out of the error.
      const double d = std::hypot(c.x - (start.x + t.lesionCentre.x - origin.lesionCentre.x),
                                  c.y - (start.y + t.lesionCentre.y - origin.lesionCentre.y));
      worst = std::max(worst, d);
      QCOMPARE(lists[k].front()->name(), prime->name());
    }
    QVERIFY2(worst <= 1.0, qPrintable(QStringLiteral("farthest copy %1 px off").arg(worst)));
    QVERIFY(QString::fromStdString(prime->name()).startsWith(QStringLiteral("Kesto_")));

    // The curves were redrawn after the command: one name over the 24 images of slice A.
    QCOMPARE(w->curves()->curves().size(), std::size_t{1});
    QCOMPARE(w->curves()->curves().front().points.size(), std::size_t{24});
    QVERIFY(w->curves()->describePoint(0, 1).contains(QStringLiteral("image 2")));
    // Point 2 is the third time point, which is image 4 as two slice locations alternate. On an
    // axis of image numbers it lies at 4.0; on a time axis 12.2 is nearest to it.
    QCOMPARE(w->curves()->pointNear(0, w->curves()->timeAxis() ? 12.2 : 4.0), std::optional<std::size_t>{2});

    // Move with the buttons and read the read-out.
    const Rect2D before = prime->rect();
    // Image y grows downwards, so "up" takes the step of 3 off y.
    QTest::mouseClick(buttonWithIdentifier(control, "up"), Qt::LeftButton);
    QCOMPARE(prime->rect().y, before.y - 3);
    QCOMPARE(textOf(control, "roiInfo"), QStringLiteral("offset: (0, -3)"));
    widgetOf<QSlider>(control, "stepSlider")->setValue(5);
    // The offset adds up from the same reference: 5 to the right with the new step, together with
    // the earlier 3 up, reads (5, -3). Changing the step does not start the read-out again.
    QTest::mouseClick(buttonWithIdentifier(control, "right"), Qt::LeftButton);
    QCOMPARE(textOf(control, "roiInfo"), QStringLiteral("offset: (5, -3)"));
    QCOMPARE(prime->rect().x, before.x + 5);

    // A second ROI on image 0; "Select previous ROI" goes back to the prime one.
    w->toolAction(RoiTool::Oval)->trigger();
    drag(w->canvas(), at(w, 20, 20), at(w, 40, 36));
    QCOMPARE(lists[0].size(), std::size_t{2});
    QVERIFY(w->viewer()->isSelected(lists[0][1]));
    QTest::mouseClick(control->widget()->findChild<QPushButton*>(QStringLiteral("selectROIButton")), Qt::LeftButton);
    QCOMPARE(w->viewer()->selectedROIs(), std::vector<RoiPtr>{prime});
    QCOMPARE(textOf(control, "roiInfo"), QStringLiteral("offset: (5, -3)"));
  }

  void roiToolsEditThroughTheViewerModel() {
    ViewerWindow* w = openDemo();
    ImageCanvas* canvas = w->canvas();
    const auto& list = w->viewer()->roiList()[0];

    // Pencil: a free-hand triangle, closed on release; a click draws nothing.
    w->toolAction(RoiTool::Pencil)->trigger();
    click(canvas, at(w, 100, 100));
    QVERIFY(list.empty());
    sendMouse(canvas, QEvent::MouseButtonPress, at(w, 60, 60), Qt::LeftButton, Qt::LeftButton);
    // Press, four moves and a release on the last of them give at least five points, which the
    // check below asks for. The events are sent one by one, as drag() could make just a straight
    // line.
    for (QPointF p : {QPointF(80, 60), QPointF(90, 70), QPointF(80, 85), QPointF(70, 80)}) {
      sendMouse(canvas, QEvent::MouseMove, at(w, p.x(), p.y()), Qt::NoButton, Qt::LeftButton);
    }
    sendMouse(canvas, QEvent::MouseButtonRelease, at(w, 70, 80), Qt::LeftButton, Qt::NoButton);
    QCOMPARE(list.size(), std::size_t{1});
    const RoiPtr pencil = list[0];
    QCOMPARE(pencil->type(), std::int32_t{kPencilRoi});
    QVERIFY(pencil->points().size() >= 5);

    // Rectangle near the edge: clamped to the image.
    w->toolAction(RoiTool::Rectangle)->trigger();
    // The drag ends at 300 in an image 256 pixels wide, so the rectangle must end at 256, with a
    // width and height of 16 when it starts at 240.
    drag(canvas, at(w, 240, 240), at(w, 300, 300));
    QCOMPARE(list.size(), std::size_t{2});
    const RoiPtr rect = list[1];
    QCOMPARE(rect->rect().x + rect->rect().width, 256.0);
    QCOMPARE(rect->rect().y + rect->rect().height, 256.0);

    // Click selects, Shift-click adds and removes, a click outside clears.
    w->toolAction(RoiTool::Select)->trigger();
    // (75, 70) lies inside the free-hand outline and (248, 248) inside the rectangle. The two do
    // not overlap, so each click can hit one ROI alone.
    click(canvas, at(w, 75, 70));
    QCOMPARE(w->viewer()->selectedROIs(), std::vector<RoiPtr>{pencil});
    click(canvas, at(w, 248, 248), Qt::ShiftModifier);
    QCOMPARE(w->viewer()->selectedROIs().size(), std::size_t{2});
    click(canvas, at(w, 75, 70), Qt::ShiftModifier);
    QCOMPARE(w->viewer()->selectedROIs(), std::vector<RoiPtr>{rect});
    click(canvas, at(w, 150, 20));
    QVERIFY(w->viewer()->selectedROIs().empty());

    // A drag moves the ROI it starts on.
    const float x0 = pencil->points()[0]->x();
    drag(canvas, at(w, 75, 70), at(w, 85, 75));
    // The drag of 10 pixels in x must shift the outline's points by 10. The comparison allows
    // 0.01, as the coordinates are floats.
    QVERIFY(std::abs(pencil->points()[0]->x() - (x0 + 10)) < 0.01);
    QCOMPARE(w->viewer()->selectedROIs(), std::vector<RoiPtr>{pencil});
    QCOMPARE(w->curves()->curves().front().points.front().valueCount > 0, true);

    // Delete removes the selected ROI only.
    QTest::keyClick(canvas, Qt::Key_Delete);
    QCOMPARE(list.size(), std::size_t{1});
    QCOMPARE(list[0], rect);
    QVERIFY(w->viewer()->selectedROIs().empty());
  }

  void sliceAndTimeNavigationWindowLevelZoomAndStatus() {
    // The demo interleaves two slice locations: A0, B0, A1, B1, ...
    ViewerWindow* w = openDemo();
    ImageCanvas* canvas = w->canvas();
    // The slider counts time points from 0, so 24 of them end at 23; the slice selector counts
    // from 1, as it is shown to the user. Status texts count slice and time from 1 too, but image
    // numbers from 0.
    QCOMPARE(w->imageSlider()->maximum(), 23);
    QCOMPARE(w->sliceSelector()->maximum(), 2);
    QVERIFY2(w->statusText().startsWith(QStringLiteral("Image 0 [0–47]   slice 1 of 2, time 1 of 24")),
             qPrintable(w->statusText()));

    // Left and Right stay on the slice location; Up and Down keep the time point.
    struct Step {
      Qt::Key key;
      int image;
      int slice;  // counted from 1, as shown
      int time;
    };
    // With two alternating slice locations the image is 2 × (time − 1) + (slice − 1). Page Down
    // from time 2 goes ten on to time 12, image 22; Page Up from image 47 goes to time 14 of slice
    // 2, which is 2 × 13 + 1 = 27. Steps repeated at an end must stay where they are, without
    // wrapping round.
    for (Step s : {Step{Qt::Key_Right, 2, 1, 2}, Step{Qt::Key_PageDown, 22, 1, 12}, Step{Qt::Key_Down, 23, 2, 12},
                   Step{Qt::Key_Down, 23, 2, 12}, Step{Qt::Key_Up, 22, 1, 12}, Step{Qt::Key_End, 46, 1, 24},
                   Step{Qt::Key_Right, 46, 1, 24}, Step{Qt::Key_Down, 47, 2, 24}, Step{Qt::Key_PageUp, 27, 2, 14},
                   Step{Qt::Key_Home, 1, 2, 1}, Step{Qt::Key_Left, 1, 2, 1}, Step{Qt::Key_Up, 0, 1, 1}}) {
      QTest::keyClick(canvas, s.key);
      QCOMPARE(canvas->displayedImage(), s.image);
      // The viewer's model must follow the canvas, since the plug-in reads the current image from
      // the model. The index has 16 bits there.
      QCOMPARE(w->viewer()->imageView().curImage(), std::int16_t(s.image));
      QCOMPARE(w->imageSlider()->value(), s.time - 1);
      QCOMPARE(w->sliceSelector()->value(), s.slice);
      QVERIFY2(w->statusText().contains(QStringLiteral("slice %1 of 2, time %2 of 24").arg(s.slice).arg(s.time)),
               qPrintable(w->statusText()));
    }
    // The slider moves through time, the selector across slice locations.
    w->imageSlider()->setValue(5);
    QCOMPARE(canvas->displayedImage(), 10);
    w->sliceSelector()->setValue(2);
    QCOMPARE(canvas->displayedImage(), 11);
    w->sliceSelector()->setValue(1);
    const QString time = QString::fromStdString(formatFixed(w->viewer()->pixList()[10]->info().acquisitionTime, 1));
    QVERIFY2(w->statusText().contains(QStringLiteral("Image 10 [0–47]")), qPrintable(w->statusText()));
    QVERIFY(w->statusText().contains(QStringLiteral("   %1 s").arg(time)));

    // The wheel steps through the time points; with Ctrl it zooms about the cursor.
    const QPointF centre = at(w, 128, 128);
    // One notch of a wheel is 120 units. Turned down, it goes one time point on, from image 10 to
    // 12, and so stays on the slice location.
    QWheelEvent down(centre, canvas->mapToGlobal(centre), {}, {0, -120}, Qt::NoButton, Qt::NoModifier,
                     Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(canvas, &down);
    QCOMPARE(canvas->displayedImage(), 12);
    const QPointF anchor = at(w, 60, 90);
    QWheelEvent zoomIn(anchor, canvas->mapToGlobal(anchor), {}, {0, 240}, Qt::NoButton, Qt::ControlModifier,
                       Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(canvas, &zoomIn);
    QVERIFY(canvas->zoom() > 1.5);
    // Zooming about the cursor means that the image point below it stays there: the same canvas
    // position must still map to (60, 90) after the zoom.
    const QPointF fixed = canvas->toImage(anchor);
    QVERIFY(std::abs(fixed.x() - 60) < 1e-6 && std::abs(fixed.y() - 90) < 1e-6);
    QCOMPARE(canvas->displayedImage(), 12);
    // Zoom is screen pixels per image pixel, 100% being 1:1.
    QVERIFY2(w->statusText().contains(
                 QStringLiteral("zoom %1%").arg(static_cast<int>(std::lround(canvas->pixelScale() * 100)))),
             qPrintable(w->statusText()));

    // The pixel under the cursor.
    const SeriesImage& image = *w->viewer()->pixList()[12];
    // Pixel (70, 80) covers 70 to 71 and 80 to 81, so its centre is at half values. Aiming there
    // keeps rounding in the coordinate mapping from reaching a neighbour.
    sendMouse(canvas, QEvent::MouseMove, canvas->toCanvas({70.5, 80.5}), Qt::NoButton, Qt::NoButton);
    // Planes are stored row by row, so the pixel in column 70 of row 80 is element 80 × 256 + 70 =
    // 20550.
    const double value = image.fImage()[80 * 256 + 70];
    QVERIFY2(w->statusText().contains(QStringLiteral("pixel (70, 80) = %1").arg(QString::number(value, 'f', 1))),
             qPrintable(w->statusText()));

    // Window and level: from the data at open, changed by a right-drag.
    const double width = canvas->windowWidth(), level = canvas->windowLevel();
    QVERIFY(width > 1);
    // 100 to the right and 50 down: the horizontal part widens the window and the vertical part
    // raises the level, so a drag with both must change both.
    drag(canvas, QPointF(200, 200), QPointF(300, 250), Qt::RightButton);
    QVERIFY(canvas->windowWidth() > width);
    QVERIFY(canvas->windowLevel() > level);
    QVERIFY2(w->statusText().contains(QStringLiteral("W %1 L %2")
                                          .arg(QString::fromStdString(formatFixed(canvas->windowWidth(), 0)),
                                               QString::fromStdString(formatFixed(canvas->windowLevel(), 0)))),
             qPrintable(w->statusText()));
    // The right button must not have drawn anything on the image that was shown.
    QCOMPARE(w->viewer()->roiList()[12].size(), std::size_t{0});
  }

  void slicesWithUnequalTimePointsAndMissingLocations() {
    // Locations 5, 7, 5, 7, 5, then a NaN location and a missing image: slice 5 has three
    // time points, slice 7 two, NaN one.
    ViewerController viewer;
    // NaN is not equal to itself, so grouping by plain comparison would not handle it like the
    // other locations. It must come out as one slice of its own, placed after the numbered ones.
    for (double location : {5.0, 7.0, 5.0, 7.0, 5.0, std::nan("")}) {
      auto image = std::make_shared<SeriesImage>(4, 4);
      image->setSliceLocation(location);
      viewer.addImage(image);
    }
    viewer.addImage(nullptr);
    const SliceTimeIndex index(viewer);
    QCOMPARE(index.sliceCount(), 3);
    struct Case {
      int image;
      int slice, time, timeCount;
    };
    // Slices and times count from 0 here. Image 3 is the second image at location 7: slice 1, time
    // 1, of 2 time points.
    for (Case c : {Case{0, 0, 0, 3}, Case{3, 1, 1, 2}, Case{4, 0, 2, 3}, Case{5, 2, 0, 1}}) {
      const SeriesPosition at = index.position(c.image);
      QCOMPARE(at.slice, c.slice);
      QCOMPARE(at.time, c.time);
      QCOMPARE(at.timeCount, c.timeCount);
      QCOMPARE(at.sliceCount, 3);
    }
    // An entry without an image and an index outside the series have no position, and a slice
    // count of 0 is how the caller tells.
    QCOMPARE(index.position(6).sliceCount, 0);  // the missing image
    QCOMPARE(index.position(-1).sliceCount, 0);
    QCOMPARE(index.image(1, 2), 3);   // time clamped to slice 7's last
    QCOMPARE(index.image(9, -4), 5);  // slice and time clamped
    // Without images there is nothing to clamp to, so -1 stands for no image.
    QCOMPARE(SliceTimeIndex(ViewerController()).image(0, 0), -1);
  }

  void saveLoadRoisAndExportStatistics() {
    QTemporaryDir dir;
    ViewerWindow* w = openDemo();
    drawLesionRectangle(w);
    const QString doc = dir.filePath(QStringLiteral("rois.json"));
    QCOMPARE(testing::errorOf(w->files().saveRois(doc)), std::string());
    QCOMPARE(testing::errorOf(w->files().exportStatistics(dir.filePath(QStringLiteral("stats.csv")))), std::string());
    QFile csv(dir.filePath(QStringLiteral("stats.csv")));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    // One header line and one line for the single ROI.
    QCOMPARE(csv.readAll().count('\n'), 2);

    // Loading replaces the ROIs of another viewer by the document's.
    ViewerWindow* other = app_->openDemo();
    // An ROI that the document does not have, on an image the document leaves empty. It must be
    // gone after loading, which shows that loading replaces and does not add.
    other->viewer()->roiList()[3].push_back(ROI::initWithType(kOvalRoi, 1, 1, {}));
    QCOMPARE(testing::errorOf(other->files().loadRois(doc)), std::string());
    QCOMPARE(roiDocumentFromViewer(*other->viewer()), roiDocumentFromViewer(*w->viewer()));

    // A refused document says why and changes nothing.
    const QString bad = dir.filePath(QStringLiteral("bad.json"));
    QFile file(bad);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The series has 48 images, so index 99 names none of them. The JSON itself is well formed, so
    // the refusal comes from checking its contents against the series.
    file.write(R"({"displayedImage": 0, "images": [{"index": 99, "rois": []}]})");
    file.close();
    const Status refused = other->files().loadRois(bad);
    // rfind with position 0 looks at the start alone: the message must begin with the file's name,
    // without its folder.
    QVERIFY(!refused.ok() && refused.error().message.rfind("bad.json: ", 0) == 0);
    QCOMPARE(roiDocumentFromViewer(*other->viewer()), roiDocumentFromViewer(*w->viewer()));
    QVERIFY(!other->files().loadRois(dir.filePath(QStringLiteral("missing.json"))).ok());
    // Past the command line's limit for this machine's memory: refused before it is read
    // (a sparse file, so nothing is written).
    const std::uint64_t maxBytes = maxDocumentBytes(defaultMemoryBudget());
    const QString huge = dir.filePath(QStringLiteral("huge.json"));
    QFile big(huge);
    // One byte past the limit is the smallest size that must be refused. The expected message is
    // built with the same function as the program's own, so the two cannot drift apart in wording.
    QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(static_cast<qint64>(maxBytes + 1)));
    big.close();
    QCOMPARE(testing::errorOf(other->files().loadRois(huge)),
             "huge.json: " + documentSizeProblem(maxBytes + 1, maxBytes));
    QCOMPARE(roiDocumentFromViewer(*other->viewer()), roiDocumentFromViewer(*w->viewer()));

    QVERIFY(!w->files().saveRois(dir.filePath(QStringLiteral("no/such/folder/rois.json"))).ok());
    // ROIs that the reader would refuse (one moved past the coordinate limit) are not saved.
    const QString far = dir.filePath(QStringLiteral("far.json"));
    other->viewer()->roiList()[1].push_back(ROI::initWithType(kRectangleRoi, 1, 1, {}));
    // The x value lies far past the limit of 10000000 pixels that the message names. A file saved
    // with it could not be loaded again, so saving stops here, and the check below makes sure no
    // file is left.
    other->viewer()->roiList()[1].back()->setROIRect({4294967446.0, 1, 2, 2});
    const Status notSaved = other->files().saveRois(far);
    QVERIFY(!notSaved.ok());
    QCOMPARE(notSaved.error().message,
             std::string("Not saved, as the ROI document reader would refuse it: an ROI of image 1 has a rectangle a "
                         "document cannot hold (past 10000000 pixels, or of negative size)."));
    QVERIFY(!QFile::exists(far));

    // The curve as a picture.
    const QString png = dir.filePath(QStringLiteral("curves.png"));
    QCOMPARE(testing::errorOf(w->curves()->savePng(png)), std::string());
    QVERIFY(!QImage(png).isNull());
  }

  void exportResultsAsDicom() {
    QTemporaryDir dir;
    // One slice location with four time points: enough images to load and measure, and quick to
    // write and read.
    const Phantom small = makePhantom({1, 4});
    const QString series = dir.filePath(QStringLiteral("series")), results = dir.filePath(QStringLiteral("results"));
    const Result<WrittenSeries> source = writeDicomSeries(small.images, series.toStdString());
    QVERIFY(source.ok());
    ViewerWindow* w = app_->openSeries(series);
    QVERIFY(w);
    drawLesionRectangle(w);
    QCOMPARE(testing::errorOf(w->files().exportResultsAsDicom(results)), std::string());
    // Two images of one new series, which the loader reads (in grey).
    const SeriesLoadResult loaded = loadDicomSeries(results.toStdString());
    QCOMPARE(loaded.errorMessage(), std::string());
    QCOMPARE(loaded.images.size(), std::size_t{2});
    // The results are a series of their own, so their UID must differ from the source's; otherwise
    // the two would be mixed up when they are loaded.
    QVERIFY(loaded.series.front().uid != source->seriesUid);
    QCOMPARE(loaded.series.front().description, std::string("vantrel results"));
    // A file in the folder's place: refused, with the reason.
    QFile blocker(dir.filePath(QStringLiteral("blocked")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(!w->files().exportResultsAsDicom(dir.filePath(QStringLiteral("blocked"))).ok());
    // The demo series is made in memory: its results start a study of their own.
    ViewerWindow* demo = openDemo();
    QCOMPARE(testing::errorOf(demo->files().exportResultsAsDicom(dir.filePath(QStringLiteral("demo")))), std::string());
    QCOMPARE(loadDicomSeries(dir.filePath(QStringLiteral("demo")).toStdString()).images.size(), std::size_t{2});
  }

  void openFolderShowsProgressAndCanBeCancelled() {
    QTemporaryDir dir;
    const Phantom small = makePhantom({1, 4});
    QVERIFY(writeDicomSeries(small.images, dir.path().toStdString()).ok());

    bool sawProgress = false;
    QTimer watch;
    // An interval of 0 makes the timer fire on each pass of the event loop, so that even a dialog
    // that is up for a moment is noticed. The result is gathered with |= because later passes find
    // no dialog any more.
    connect(&watch, &QTimer::timeout, [&] {
      sawProgress |=
          QApplication::activeModalWidget() && qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
    });
    watch.start(0);
    ViewerWindow* w = app_->openSeries(dir.path());
    watch.stop();
    QVERIFY(w);
    QCOMPARE(w->viewer()->pixList().size(), std::size_t{4});
    QVERIFY(sawProgress);
    QCOMPARE(app_->frontWindow(), w);

    // Cancelled at the first chance: no viewer, no alert.
    QTimer::singleShot(0, [] {
      if (auto* p = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget())) p->cancel();
    });
    QVERIFY(app_->openSeries(dir.path()) == nullptr);
    QVERIFY(app_->lastNotice().contains(QStringLiteral("cancelled")));
    QVERIFY(alerts_->alerts.empty());
    QCOMPARE(app_->windows().size(), std::size_t{1});

    // A path that does not exist is a failure and not a cancel, so this time there is one alert.
    // The check before it was that cancelling leaves none.
    QVERIFY(app_->openSeries(dir.filePath(QStringLiteral("nothing-here"))) == nullptr);
    QCOMPARE(alerts_->alerts.size(), std::size_t{1});
    QCOMPARE(alerts_->alerts.front().title, std::string("Cannot open the series"));
  }

  void exportsAndImportsRtStructureSetsAndImageJRoiSets() {
    QTemporaryDir dir;
    const Phantom small = makePhantom({1, 3});
    QVERIFY(writeDicomSeries(small.images, dir.filePath(QStringLiteral("series")).toStdString()).ok());
    ViewerWindow* w = app_->openSeries(dir.filePath(QStringLiteral("series")));
    QVERIFY(w);
    auto rect = ROI::initWithType(kRectangleRoi, 1, 1, {});
    // The ROI is put into the model with whole numbers instead of being drawn, so that the
    // rectangle read back from either format can be compared exactly.
    rect->setROIRect({10, 12, 30, 20});
    rect->setName("box");
    w->viewer()->roiList()[2].push_back(rect);
    const QString rt = dir.filePath(QStringLiteral("rt.dcm")), zip = dir.filePath(QStringLiteral("RoiSet.zip"));
    QCOMPARE(testing::errorOf(w->files().exportRtStruct(rt)), std::string());
    QCOMPARE(testing::errorOf(w->files().exportRoiSet(zip)), std::string());
    for (const QString& path : {rt, zip}) {
      ViewerWindow* other = app_->openSeries(dir.filePath(QStringLiteral("series")));
      QCOMPARE(testing::errorOf(other->files().loadRois(path)), std::string());
      const RoiDocument read = roiDocumentFromViewer(*other->viewer());
      // The document lists images that have ROIs: one entry for the three images, with its index
      // telling which one it is.
      QCOMPARE(read.images.size(), std::size_t{1});
      QCOMPARE(read.images[0].index, 2);
      QCOMPARE(read.images[0].rois[0].rect, rect->rect());
      QCOMPARE(read.images[0].rois[0].name, std::string("box"));
      // Another tool's set leaves nothing selected.
      if (path == zip) QVERIFY(other->viewer()->selectedROIs().empty());
    }
    // Images made in memory have nothing an RT Structure Set could refer to.
    const Status refused = openDemo()->files().exportRtStruct(dir.filePath(QStringLiteral("demo-rt.dcm")));
    QVERIFY(!refused.ok() && refused.error().message.find("has no SOP Instance or Class UID") != std::string::npos);
    QVERIFY(!QFileInfo::exists(dir.filePath(QStringLiteral("demo-rt.dcm"))));
  }

  void closingTheLastViewerClosesTheControlWindow() {
    ViewerWindow* a = openDemo();
    ViewerWindow* b = openDemo();
    QCOMPARE(app_->frontWindow(), b);
    click(a->canvas(), at(a, 5, 5));  // a press makes a viewer the front-most
    QCOMPARE(app_->frontWindow(), a);
    a->pluginAction()->trigger();
    QWidget* form = app_->controlWindow()->widget();
    QVERIFY(form->isVisible());
    // One viewer is still open, so the control window must survive closing the other; it goes with
    // the last one.
    b->close();
    QVERIFY(form->isVisible());
    QCOMPARE(app_->host().viewers().getDisplayed2DViewers().size(), std::size_t{1});
    a->close();
    QVERIFY(!form->isVisible());
    QVERIFY(app_->host().viewers().getDisplayed2DViewers().empty());
  }

  void ctrlPWithTheControlWindowOpenBringsTheSameWindowWithItsState() {
    ViewerWindow* w = openDemo();
    drawLesionRectangle(w);
    QtWindow* control = runPlugin(w);
    // A QPointer turns null when its widget is destroyed. It can therefore tell a window that was
    // kept from one rebuilt with the same contents, which comparing texts could not.
    QPointer<QWidget> first = control->widget();
    clickBox(widgetOf<QCheckBox>(control, "useMotionCorrectionCheckBox"));
    clickBox(widgetOf<QCheckBox>(control, "useSobelCheckBox"));
    widgetOf<QSlider>(control, "stepSlider")->setValue(9);
    press(control, "up");
    const QString log = textOf(control, "panelText");
    const QString readOut = textOf(control, "roiInfo");
    QVERIFY(!readOut.isEmpty());
    const QPoint place = first->pos();

    for (int k = 0; k < 3; ++k) keys(w, QKeySequence(tr("Ctrl+P")));
    QVERIFY(!first.isNull());  // not rebuilt
    QCOMPARE(app_->controlWindow()->widget(), first.data());
    QCOMPARE(first->pos(), place);  // not moved
    QCOMPARE(widgetOf<QCheckBox>(control, "useMotionCorrectionCheckBox")->checkState(), Qt::Checked);
    QCOMPARE(widgetOf<QCheckBox>(control, "useSobelCheckBox")->checkState(), Qt::Checked);
    QCOMPARE(widgetOf<QSlider>(control, "stepSlider")->value(), 9);
    QCOMPARE(textOf(control, "panelText"), log);
    QCOMPARE(textOf(control, "roiInfo"), readOut);
    // A second observer would mean that the plug-in had registered again with each run, and each
    // notification would then be handled more than once.
    QCOMPARE(app_->host().notifications().observerCount(), std::size_t{1});
    // The next propagation runs with the motion correction that was ticked.
    press(control, "forward");
    QVERIFY(textOf(control, "panelText").contains(QStringLiteral("Corresponding offset vector")));

    // Closed by the user, it opens afresh, as the plug-in opens a new window.
    first->close();
    w->pluginAction()->trigger();
    QtWindow* second = app_->controlWindow();
    // Opening afresh has replaced the old form, and the new one has the starting step of 3 and an
    // empty log again.
    QVERIFY(first.isNull());
    QVERIFY(second->widget()->isVisible());
    QCOMPARE(widgetOf<QSlider>(second, "stepSlider")->value(), 3);
    QCOMPARE(textOf(second, "panelText"), QString());
    QCOMPARE(app_->host().notifications().observerCount(), std::size_t{1});
    // The drawn and propagated ROIs are unsaved, so closing asks. Without an answer prepared,
    // close() would wait in the message box.
    whenModal<QMessageBox>([](QMessageBox* box) { clickMessageBoxButton(box, QMessageBox::Discard); });
    w->close();
    QVERIFY(!second->widget()->isVisible());
  }

  void controlWindowFitsTheScreenAndItsContentsScroll() {
    // The offscreen screen is 800 x 600: smaller than the form.
    ViewerWindow* w = openDemo();
    QtWindow* control = runPlugin(w);
    QWidget* form = control->widget();
    const QRect area = w->screen()->availableGeometry();
    const int title = form->fontMetrics().height() + 8;  // a frame not yet known
    QVERIFY(area.contains(form->frameGeometry()));
    // Beyond lying inside the screen, the form must leave room for a title bar of the guessed
    // height and a small margin, as the real frame may not be known yet when it is placed.
    QVERIFY2(form->height() + title + 4 <= area.height(),
             qPrintable(QStringLiteral("%1 high on %2").arg(form->height()).arg(area.height())));
    auto* scroll = form->findChild<QScrollArea*>(QStringLiteral("controlScrollArea"));
    QVERIFY(scroll);
    // Every control can be scrolled to: the log's Clear button at the foot.
    auto* clear = widgetOf<QPushButton>(control, "clearLogButton");
    scroll->ensureWidgetVisible(clear);
    QCoreApplication::processEvents();
    // The button's position is taken relative to the scroll area's viewport, and after events have
    // been processed, so it is the place to which scrolling has brought it. The viewport must hold
    // all of the button, not just touch it.
    const QRect shown(clear->mapTo(scroll->viewport(), QPoint(0, 0)), clear->size());
    QVERIFY(scroll->viewport()->rect().contains(shown));
    // Not a window above the program's dialogs: an alert comes above it.
    QVERIFY(!form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  }

  void readOutsBelongToTheirViewerAndGoWithDeleteAll() {
    ViewerWindow* a = openDemo();
    drawLesionRectangle(a);
    QtWindow* control = runPlugin(a);
    press(control, "entireSeries");
    press(control, "right");
    QCOMPARE(textOf(control, "roiInfo"), QStringLiteral("offset: (3, 0)"));
    // The read-out tells its two points, so that a truncated figure can be understood.
    const QString detail = widgetOf<QLabel>(control, "offsetDetail")->text();
    // The short read-out can cut off decimals, so the detail carries the difference in six of them
    // along with the two points it comes from.
    QVERIFY2(detail.contains(QStringLiteral("centroid (")) && detail.contains(QStringLiteral("reference point (")) &&
                 detail.contains(QStringLiteral("= (3.000000, 0.000000) px")),
             qPrintable(detail));

    ViewerWindow* b = openDemo();
    b->activateWindow();
    // The read-out changes when another viewer becomes the front-most, which follows activation.
    // The test waits for that before reading, here and when it goes back to the first viewer.
    QVERIFY(QTest::qWaitForWindowActive(b));
    QCOMPARE(textOf(control, "roiInfo"), QString());  // b has no read-out of its own yet
    QCOMPARE(widgetOf<QLabel>(control, "offsetDetail")->text(), QString());
    a->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(a));
    QCOMPARE(textOf(control, "roiInfo"), QStringLiteral("offset: (3, 0)"));

    pressNamed(control, "deleteAllROIsButton");
    QCOMPARE(roiCount(*a->viewer()), std::size_t{0});
    QCOMPARE(textOf(control, "roiInfo"), QString());
    QCOMPARE(widgetOf<QLabel>(control, "offsetDetail")->text(), QString());
  }

  // Three families of one name (one minute), each an ROI and its copies.
  ViewerWindow* openWithThreeFamilies(RoiPtr& lesion, RoiPtr& background, RoiPtr& muscle) {
    // The clock is fixed because the plug-in builds names from the minute: this date gives
    // "Kesto_261226_1506". Three propagations then share one name whether or not a minute passes
    // during the test.
    app_->host().setClock([] { return LocalDateTime{2026, 12, 26, 15, 6}; });
    ViewerWindow* w = openDemo();
    lesion = drawLesionRectangle(w);
    QtWindow* control = runPlugin(w);
    // Each press acts on the selected ROI, and a newly drawn ROI is the selected one, so drawing
    // and pressing must alternate. Each family ends with 24 ROIs, 72 together.
    press(control, "entireSeries");
    background = drawRectangle(w, QRectF(20, 150, 24, 24));
    press(control, "entireSeries");
    w->toolAction(RoiTool::Oval)->trigger();
    drag(w->canvas(), at(w, 150, 40), at(w, 180, 64));
    w->toolAction(RoiTool::Select)->trigger();
    muscle = w->viewer()->roiList()[0].back();
    press(control, "entireSeries");
    return w;
  }

  QPoint itemCentre(QTreeWidget* tree, QTreeWidgetItem* item, int column = 0) {
    // Scrolled to first, as an item outside the view has no usable rectangle. The item's centre
    // gives the height; its x cancels out in the sum below and leaves the column's left edge plus
    // 20. A column starting at 120 is clicked at 140.
    tree->scrollToItem(item);
    return tree->visualItemRect(item).center() +
           QPoint(tree->header()->sectionPosition(column) - tree->visualItemRect(item).center().x() + 20, 0);
  }

  void roiListShowsFamiliesAndActsOnThem() {
    RoiPtr lesion, background, muscle;
    ViewerWindow* w = openWithThreeFamilies(lesion, background, muscle);
    RoiFamilies& families = w->families();
    const int lesionFamily = families.familyOf(lesion);
    // The docks share one area as tabs. Raising this one lays it out, and the click positions
    // below depend on that layout.
    w->roiListDock()->raise();
    QCoreApplication::processEvents();
    QTreeWidget* tree = w->roiList()->tree();
    QCOMPARE(tree->topLevelItemCount(), 3);
    QStringList labels;
    for (int k = 0; k < 3; ++k) labels << tree->topLevelItem(k)->text(RoiListDock::NameColumn);
    QCOMPARE(labels, (QStringList{QStringLiteral("Kesto_261226_1506"), QStringLiteral("Kesto_261226_1506 (2)"),
                                  QStringLiteral("Kesto_261226_1506 (3)")}));
    QTreeWidgetItem* first = tree->topLevelItem(0);
    QCOMPARE(first->childCount(), 24);
    QCOMPARE(first->text(RoiListDock::TypeColumn), QStringLiteral("rectangle"));
    QCOMPARE(tree->topLevelItem(2)->text(RoiListDock::TypeColumn), QStringLiteral("oval"));
    QCOMPARE(first->checkState(RoiListDock::ColourColumn), Qt::Checked);

    // Picking a copy from the list shows its image with it selected.
    first->setExpanded(true);
    QTreeWidgetItem* copy = first->child(5);
    const int image = copy->text(RoiListDock::ImageColumn).toInt();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, itemCentre(tree, copy));
    QCOMPARE(w->canvas()->displayedImage(), image);
    // The lesion was propagated first, so its copy is the first in the list of each image.
    const RoiPtr picked = w->viewer()->roiList()[static_cast<std::size_t>(image)].front();
    QCOMPARE(w->viewer()->selectedROIs(), std::vector<RoiPtr>{picked});
    QCOMPARE(families.familyOf(picked), lesionFamily);

    // Its colour is its own: drawn while it is selected, and kept when others come.
    const QColor own = families.colourOf(lesionFamily);
    // Counts pixels near the family's colour in a picture of the canvas. More than 20 shows that
    // the outline is drawn; the exact number would depend on line width and zoom.
    QVERIFY(pixelsOf(w->canvas()->grab().toImage(), own, 6) > 20);
    QVERIFY(families.colourOf(families.familyOf(background)) != own);
    QCOMPARE(w->curves()->families().front(), lesionFamily);

    // Hidden, it is neither drawn nor picked on the image.
    first->setCheckState(RoiListDock::ColourColumn, Qt::Unchecked);
    QVERIFY(families.isHidden(lesionFamily));
    QCoreApplication::processEvents();
    QCOMPARE(pixelsOf(w->canvas()->grab().toImage(), own, 6), 0);
    // Tree and items are looked up again by family after each change, instead of keeping item
    // pointers that a refilled list would leave invalid.
    tree = w->roiList()->tree();
    tree->setCurrentItem(w->roiList()->familyItem(lesionFamily));
    QTest::mouseClick(w->roiList()->findChild<QPushButton*>(QStringLiteral("showAllButton")), Qt::LeftButton);
    QVERIFY(!families.isHidden(lesionFamily));
    tree->setCurrentItem(w->roiList()->familyItem(lesionFamily));
    QTest::mouseClick(w->roiList()->findChild<QPushButton*>(QStringLiteral("showOnlyButton")), Qt::LeftButton);
    QVERIFY(families.isHidden(families.familyOf(background)) && !families.isHidden(lesionFamily));
    QTest::mouseClick(w->roiList()->findChild<QPushButton*>(QStringLiteral("showAllButton")), Qt::LeftButton);

    // Multi-measure: the family's figures on each of its 24 images.
    w->roiList()->tree()->setCurrentItem(w->roiList()->familyItem(lesionFamily));
    int rows = 0;
    whenModal<QDialog>([&rows](QDialog* dialog) {
      auto* table = dialog->findChild<QTableWidget*>(QStringLiteral("measureTable"));
      // -1 marks a missing table, which a table without rows would otherwise look like.
      rows = table ? table->rowCount() : -1;
      dialog->reject();
    });
    QTest::mouseClick(w->roiList()->findChild<QPushButton*>(QStringLiteral("measureButton")), Qt::LeftButton);
    QCOMPARE(rows, 24);

    // Renaming the first family keeps the others' numbers.
    whenModal<QInputDialog>([](QInputDialog* dialog) {
      dialog->setTextValue(QStringLiteral("lesion"));
      dialog->accept();
    });
    QTest::mouseClick(w->roiList()->findChild<QPushButton*>(QStringLiteral("renameFamilyButton")), Qt::LeftButton);
    QCOMPARE(QString::fromStdString(lesion->name()), QStringLiteral("lesion"));
    tree = w->roiList()->tree();
    QCOMPARE(w->roiList()->familyItem(lesionFamily)->text(0), QStringLiteral("lesion"));
    // The first family no longer has the shared name, yet the others keep (2) and (3). If they
    // moved up, a label the user has noted down would suddenly mean another ROI.
    QCOMPARE(w->roiList()->familyItem(families.familyOf(background))->text(0), QStringLiteral("Kesto_261226_1506 (2)"));
    QCOMPARE(w->roiList()->familyItem(families.familyOf(muscle))->text(0), QStringLiteral("Kesto_261226_1506 (3)"));
    QCOMPARE(w->curves()->labels().back(), QStringLiteral("Kesto_261226_1506 (3)"));

    // Delete takes the family away in one step; undo brings it back.
    tree->setCurrentItem(w->roiList()->familyItem(families.familyOf(muscle)));
    QTest::mouseClick(w->roiList()->findChild<QPushButton*>(QStringLiteral("deleteFamilyButton")), Qt::LeftButton);
    // 72 less the deleted family's 24. Undo must bring back all of them at once, not one copy at a
    // time.
    QCOMPARE(roiCount(*w->viewer()), std::size_t{48});
    QCOMPARE(w->roiList()->tree()->topLevelItemCount(), 2);
    w->undoAction()->trigger();
    QCOMPARE(roiCount(*w->viewer()), std::size_t{72});
  }

  void curvesDockLegendAxesMarkAndClicks() {
    RoiPtr lesion, background, muscle;
    ViewerWindow* w = openWithThreeFamilies(lesion, background, muscle);
    CurvesPanel* curves = w->curves();
    w->curvesDock()->raise();
    w->resize(1100, 640);
    QCoreApplication::processEvents();
    // Every label whole in the legend, so that they can be told apart, and never broken
    // before its number when the legend wraps.
    for (const QString& label : curves->labels())
      QVERIFY2(
          curves->legend()->text().contains(label.toHtmlEscaped().replace(QLatin1Char(' '), QStringLiteral("&nbsp;"))),
          qPrintable(curves->legend()->text()));
    // The last kinetics row is wholly in view with three curves.
    QTableWidget* table = curves->kineticsTable();
    QCOMPARE(table->columnCount(), 3);
    const QRect last = table->visualItemRect(table->item(table->rowCount() - 1, 0));
    // `bottom` is the last pixel row inside the cell, so it must be smaller than the viewport's
    // height for the row to be wholly in view.
    QVERIFY2(last.top() >= 0 && last.bottom() < table->viewport()->height(),
             qPrintable(QStringLiteral("%1 of %2").arg(last.bottom()).arg(table->viewport()->height())));
    // Positive intensities: no negative axis.
    auto* axisY = qobject_cast<QValueAxis*>(curves->chartView()->chart()->axes(Qt::Vertical).front());
    QVERIFY(axisY && axisY->min() >= 0);

    // A click on a point shows its image.
    const CurvePoint& p = curves->curves()[1].points[7];
    // The position is empty when the point is not on the plot, so it is checked before it is used.
    // It is in the coordinates of the chart view's viewport, which is why the click goes to the
    // viewport.
    const auto point = curves->pointPosition(1, 7);
    QVERIFY(point);
    QTest::mouseClick(curves->chartView()->viewport(), Qt::LeftButton, Qt::NoModifier, point->toPoint());
    QCOMPARE(w->canvas()->displayedImage(), p.imageIndex);

    // Undo back to no ROI: nothing is left on the plot, not even the mark.
    while (w->undoAction()->isEnabled()) w->undoAction()->trigger();
    QCOMPARE(roiCount(*w->viewer()), std::size_t{0});
    QCOMPARE(curves->chartView()->chart()->series().size(), 0);
    QCOMPARE(table->columnCount(), 0);
    QVERIFY(curves->legend()->text().isEmpty());

    // One ROI on one image: the plot spans the slice location's images, mark included.
    w->canvas()->setDisplayedImage(0);
    drawRectangle(w, QRectF(60, 60, 20, 20));
    // Image 10 is at the same slice location as image 0, so the curve with its single point stays
    // on show while the mark stands at another time. An axis fitted to that one point would leave
    // the mark outside.
    w->canvas()->setDisplayedImage(10);
    QCoreApplication::processEvents();
    QCOMPARE(curves->curves().size(), std::size_t{1});
    QCOMPARE(curves->curves().front().points.size(), std::size_t{1});
    QVERIFY(curves->markedX());
    auto* axisX = qobject_cast<QValueAxis*>(curves->chartView()->chart()->axes(Qt::Horizontal).front());
    QVERIFY2(
        axisX->min() <= *curves->markedX() && *curves->markedX() <= axisX->max(),
        qPrintable(QStringLiteral("%1 outside %2–%3").arg(*curves->markedX()).arg(axisX->min()).arg(axisX->max())));
  }

  void propagatingTwiceWarnsAndTheCurveTakesTheLatestCopy() {
    ViewerWindow* w = openDemo();
    const RoiPtr prime = drawLesionRectangle(w);
    QtWindow* control = runPlugin(w);
    press(control, "entireSeries");
    QVERIFY(w->curves()->warning().isEmpty());
    // The second run follows the motion from a moved prime ROI: its copies differ.
    press(control, "right");
    // The copies start from the selected ROI, so the drawn one is selected explicitly before the
    // second run.
    w->viewer()->selectROI(prime, true);
    press(control, "entireSeries");
    // The drawn ROI, 23 copies of the first run and 23 of the second. Nothing is replaced, which
    // is why the curve has to choose among two copies on each later image.
    QCOMPARE(roiCount(*w->viewer()), std::size_t{47});
    QVERIFY2(w->statusBar()->currentMessage().contains(QStringLiteral("23 image(s) that already had")),
             qPrintable(w->statusBar()->currentMessage()));
    QVERIFY2(w->curves()->warning().contains(QStringLiteral("the curve takes the latest ROI on each image")),
             qPrintable(w->curves()->warning()));
    const TimeIntensityCurve& curve = w->curves()->curves().front();
    QCOMPARE(curve.points.size(), std::size_t{24});
    for (const CurvePoint& p : curve.points) {
      const RoiList& list = w->viewer()->roiList()[static_cast<std::size_t>(p.imageIndex)];
      // The latest ROI is the last in the image's list. Its statistics are computed afresh with
      // the same function, so the mean must agree exactly; a curve that averaged both copies or
      // took the older one would differ.
      const RoiStatisticsRow latest =
          roiStatistics(*list.back(), *w->viewer()->pixList()[static_cast<std::size_t>(p.imageIndex)], p.imageIndex);
      QCOMPARE(p.valueCount, latest.valueCount);
      QCOMPARE(*p.mean, *latest.mean);
    }
  }

  void subtractionIsShownOnlyAndFollowsEachSliceLocation() {
    ViewerWindow* w = openDemo();
    drawLesionRectangle(w);
    // A copy of the 256 × 256 values of a later image, to show at the end that subtraction changed
    // what is drawn and not the data.
    const std::vector<float> plane(w->viewer()->pixList()[12]->fImage(),
                                   w->viewer()->pixList()[12]->fImage() + 256 * 256);
    const std::vector<double> means = [&] {
      std::vector<double> m;
      for (const CurvePoint& p : w->curves()->curves().front().points) m.push_back(p.mean.value_or(0));
      return m;
    }();
    keys(w, QKeySequence(tr("Ctrl+B")));
    QVERIFY(w->subtractionAction()->isChecked());
    // The baseline itself shows no difference: all black.
    QCOMPARE(w->canvas()->subtractedImage(), 0);
    QImage shown = w->canvas()->grab().toImage();
    const QPointF centre = at(w, 128, 128);
    QCOMPARE(qGray(shown.pixel(centre.toPoint())), 0);
    // A later time point of the same location: the enhancing lesion is bright, the rest dark.
    w->canvas()->setDisplayedImage(12);
    QCOMPARE(w->canvas()->subtractedImage(), 0);
    QVERIFY(w->statusText().contains(QStringLiteral("shown minus image 0 (display only)")));
    const Rect2D lesion = phantom_.suggestedOval;
    shown = w->canvas()->grab().toImage();
    // Brightness runs from 0 to 255. More than 40 separates the enhancing lesion from the black of
    // an unchanged area without depending on the exact window and level.
    QVERIFY(qGray(shown.pixel(at(w, lesion.x, lesion.y).toPoint())) > 40);
    // The other slice location subtracts its own baseline.
    keys(w, QKeySequence(Qt::Key_Down));
    QVERIFY(w->canvas()->subtractedImage() != 0);
    // The baseline is the first time point of the location that is shown. Subtracting one from the
    // other location would mix two different anatomical planes.
    QCOMPARE(SliceTimeIndex(*w->viewer()).position(w->canvas()->subtractedImage()).time, 0);
    // Nothing the plug-in or the figures read has changed.
    QVERIFY(std::equal(plane.begin(), plane.end(), w->viewer()->pixList()[12]->fImage()));
    keys(w, QKeySequence(Qt::Key_Up));
    for (std::size_t k = 0; k < means.size(); ++k)
      QCOMPARE(w->curves()->curves().front().points[k].mean.value_or(0), means[k]);
    // A chosen baseline: the third time point.
    whenModal<QInputDialog>([](QInputDialog* dialog) {
      // The dialog counts time points from 1, so 3 is time 2 in the index, which counts from 0.
      dialog->setIntValue(3);
      dialog->accept();
    });
    w->findChild<QAction*>(QStringLiteral("subtractionBaselineAction"))->trigger();
    QCOMPARE(SliceTimeIndex(*w->viewer()).position(w->canvas()->subtractedImage()).time, 2);
    keys(w, QKeySequence(tr("Ctrl+B")));
    // -1 stands for no subtraction. It cannot be confused with a real baseline, as image 0 is one.
    QCOMPARE(w->canvas()->subtractedImage(), -1);
    QVERIFY(!w->statusText().contains(QStringLiteral("shown minus")));
  }

  void smallThingsOfTheWindowAreSaidAndKept() {
    ViewerWindow* w = openDemo();
    // Zoom says 1:1 or fitted; Ctrl+1 shows one screen pixel per image pixel.
    QVERIFY2(w->statusText().contains(QStringLiteral("(fitted)")), qPrintable(w->statusText()));
    keys(w, QKeySequence(tr("Ctrl+1")));
    QVERIFY(std::abs(w->canvas()->pixelScale() - 1.0) < 1e-9);
    QVERIFY2(
        w->statusText().contains(QStringLiteral("zoom 100%")) && !w->statusText().contains(QStringLiteral("fitted")),
        qPrintable(w->statusText()));
    keys(w, QKeySequence(tr("Ctrl+0")));
    // A fitted image scales with the window, and the zoom read-out with it.
    w->resize(w->width() - 200, w->height() - 150);
    QCoreApplication::processEvents();
    // The expected text is built from the scale after the resize, so a read-out still showing the
    // earlier zoom fails.
    const QString fitted = QStringLiteral("zoom %1% (fitted)").arg(std::lround(w->canvas()->pixelScale() * 100));
    QVERIFY2(w->statusText().contains(fitted), qPrintable(w->statusText() + QStringLiteral(" / ") + fitted));
    // Window and level presets about the data's window.
    const double dataWidth = w->canvas()->windowWidth();
    keys(w, QKeySequence(Qt::Key_F6));
    QCOMPARE(w->canvas()->windowWidth(), dataWidth * 0.5);
    keys(w, QKeySequence(Qt::Key_F5));
    QCOMPARE(w->canvas()->windowWidth(), dataWidth);
    // The status line wraps instead of cutting.
    QVERIFY(w->findChild<QLabel*>(QStringLiteral("statusLine"))->wordWrap());

    // A drawing that makes nothing says why.
    w->toolAction(RoiTool::Rectangle)->trigger();
    const QPointF outside = at(w, -20, -20);
    // The drag starts outside the image and covers a fraction of a pixel, so it leaves nothing to
    // draw. The user must be told why no ROI has appeared.
    drag(w->canvas(), outside, outside + QPointF(0.2, 0.2));
    QVERIFY2(w->statusBar()->currentMessage().contains(QStringLiteral("outside the image")),
             qPrintable(w->statusBar()->currentMessage()));
    w->toolAction(RoiTool::Select)->trigger();

    // Dragging moves by whole pixels.
    const RoiPtr roi = drawRectangle(w, QRectF(60, 60, 20, 20));
    const Rect2D before = roi->rect();
    // The drag is 3.3 pixels right and 1.6 down, which rounds to 3 and 2. Whole steps keep an ROI
    // over whole pixels, so that its figures do not change by resampling its edge.
    drag(w->canvas(), at(w, 70, 70), at(w, 73.3, 71.6));
    QCOMPARE(roi->rect().x - before.x, 3.0);
    QCOMPARE(roi->rect().y - before.y, 2.0);

    // After a click on a dock's tab the arrows still step images.
    QTabBar* tabs = nullptr;
    for (QTabBar* bar : w->findChildren<QTabBar*>())
      if (bar->isVisible()) tabs = bar;
    QVERIFY(tabs);
    QTest::mouseClick(tabs, Qt::LeftButton, Qt::NoModifier, tabs->tabRect(1).center());
    const int shown = w->canvas()->displayedImage();
    // A real key goes to the widget that has the focus, so the test sends it there and not
    // straight to the canvas. If the tab bar kept the focus, Right would switch tabs instead of
    // images.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : w->canvas(), Qt::Key_Right);
    QVERIFY(w->canvas()->displayedImage() != shown);

    // Ctrl+S asks once, then saves to the same file; the unsaved question keeps "(2)".
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("rois.json"));
    answerFileDialog(path);
    keys(w, QKeySequence::Save);
    QVERIFY(QFileInfo::exists(path));
    QVERIFY(w->statusBar()->currentMessage().contains(path));
    // The file is removed so that finding it again proves that the second Ctrl+S wrote it. No file
    // dialog answer is prepared there, so a dialog would leave the test waiting.
    QFile::remove(path);
    drawRectangle(w, QRectF(100, 100, 10, 10));
    keys(w, QKeySequence::Save);  // no dialog this time
    QVERIFY(QFileInfo::exists(path));
    ViewerWindow* second = app_->openDemo();
    drawRectangle(second, QRectF(100, 100, 10, 10));
    QString asked;
    whenModal<QMessageBox>([&asked](QMessageBox* box) {
      asked = box->text();
      clickMessageBoxButton(box, QMessageBox::Discard);
    });
    second->close();
    QVERIFY2(asked.contains(QStringLiteral("48 images (2)")), qPrintable(asked));

    // The window's size and docks are remembered for the next one.
    w->resize(700, 500);
    w->infoDock()->raise();
    QCoreApplication::processEvents();
    // Taken before closing, which is when the size is stored. The next window must open with it,
    // in place of its default size.
    const QSize left = w->size();
    QVERIFY(w->close());
    ViewerWindow* next = app_->openDemo();
    QCOMPARE(next->size(), left);
  }

  void roisThatOnlyShareANameKeepTheirOwnCurvesAndRenameWithTheirCopies() {
    // Both propagated in the same minute: the plug-in gives both the same name.
    app_->host().setClock([] { return LocalDateTime{2026, 12, 26, 15, 6}; });
    ViewerWindow* w = openDemo();
    const RoiPtr lesion = drawLesionRectangle(w);
    QtWindow* control = runPlugin(w);
    press(control, "entireSeries");
    const RoiPtr background = drawRectangle(w, QRectF(20, 150, 24, 24));
    QVERIFY(background && background != lesion);
    press(control, "entireSeries");
    QCOMPARE(lesion->name(), std::string("Kesto_261226_1506"));
    QCOMPARE(background->name(), lesion->name());

    // Two curves, numbered, and a warning that says so.
    CurvesPanel* curves = w->curves();
    QCOMPARE(curves->curves().size(), std::size_t{2});
    QCOMPARE(curves->labels(),
             (std::vector<QString>{QStringLiteral("Kesto_261226_1506"), QStringLiteral("Kesto_261226_1506 (2)")}));
    QVERIFY2(curves->warning().contains(QStringLiteral("share the name Kesto_261226_1506")),
             qPrintable(curves->warning()));
    for (const TimeIntensityCurve& c : curves->curves()) QCOMPARE(c.points.size(), std::size_t{24});
    // Points without a mean count as far below any real value, so they cannot be the peak, and a
    // curve without any values would lose the comparison.
    auto peak = [](const TimeIntensityCurve& c) {
      double most = -1e300;
      for (const CurvePoint& p : c.points) most = std::max(most, p.mean.value_or(-1e300));
      return most;
    };
    QVERIFY(peak(curves->curves()[0]) > peak(curves->curves()[1]) + 100);
    // The selected ROI's figures in the status bar name it as its curve does.
    QVERIFY2(w->roiReadOut().startsWith(QStringLiteral("Kesto_261226_1506 (2): mean")), qPrintable(w->roiReadOut()));

    // A double-click opens the ROI information; the new name goes to every copy.
    whenModal<QDialog>([](QDialog* dialog) {
      auto* name = dialog->findChild<QLineEdit*>(QStringLiteral("roiName"));
      QVERIFY(name);
      QCOMPARE(name->text(), QStringLiteral("Kesto_261226_1506"));
      QVERIFY(dialog->findChild<QLabel*>(QStringLiteral("roiCopies"))->text().contains(QStringLiteral("23 copies")));
      // The rectangle is 24 × 24 pixels, which is 576.
      QVERIFY(dialog->findChild<QLabel*>(QStringLiteral("roiFigures"))->text().contains(QStringLiteral("576 px")));
      name->setText(QStringLiteral("background"));
      dialog->accept();
    });
    // The middle of the background rectangle, which spans 20 to 44 and 150 to 174.
    const QPointF centre = at(w, 32, 162);
    QTest::mouseDClick(w->canvas(), Qt::LeftButton, Qt::NoModifier, centre.toPoint());
    std::size_t renamed = 0, kept = 0;
    for (const RoiList& list : w->viewer()->roiList()) {
      // The parenthesised choice yields one of the two counters itself, which is then incremented.
      // All 24 of the background's ROIs must be renamed and all 24 of the lesion's left alone,
      // although both had the same name before.
      for (const RoiPtr& roi : list) (roi->name() == "background" ? renamed : kept)++;
    }
    QCOMPARE(renamed, std::size_t{24});
    QCOMPARE(kept, std::size_t{24});
    QCOMPARE(curves->labels(),
             (std::vector<QString>{QStringLiteral("Kesto_261226_1506"), QStringLiteral("background")}));
    QVERIFY(curves->warning().isEmpty());
    QVERIFY(w->undoAction()->text().contains(QStringLiteral("Rename ROI")));
  }

  void familiesThatShareANameComeBackApartThroughEveryFormat() {
    // A rectangle in tissue and one in the background, propagated in one minute: one name.
    app_->host().setClock([] { return LocalDateTime{2026, 12, 26, 15, 6}; });
    QTemporaryDir dir;
    const QString series = dir.filePath(QStringLiteral("series"));
    QVERIFY(writeDicomSeries(makePhantom().images, series.toStdString()).ok());  // an RT Structure Set needs files
    // Opens the same series in a new window of the usual size. The inner lambda is there for
    // QVERIFY, which cannot return a window.
    auto open = [&] {
      ViewerWindow* window = app_->openSeries(series);
      window->resize(1100, 640);
      [&] { QVERIFY(QTest::qWaitForWindowExposed(window)); }();
      return window;
    };
    ViewerWindow* w = open();
    drawLesionRectangle(w);
    QtWindow* control = runPlugin(w);
    press(control, "entireSeries");
    drawRectangle(w, QRectF(20, 150, 24, 24));
    press(control, "entireSeries");
    struct Curve {
      QString label;
      QColor colour;
      std::vector<std::optional<double>> means;
      // Compares label, colour and all means exactly. A curve that came back with one copy moved
      // or assigned to the other family would differ in its means.
      bool operator==(const Curve&) const = default;
    };
    auto curvesOf = [](ViewerWindow* window) {
      std::vector<Curve> out;
      for (std::size_t c = 0; c < window->curves()->curves().size(); ++c) {
        Curve curve{window->curves()->labels()[c], window->curves()->colours()[c], {}};
        for (const CurvePoint& p : window->curves()->curves()[c].points) curve.means.push_back(p.mean);
        out.push_back(curve);
      }
      return out;
    };
    const std::vector<Curve> before = curvesOf(w);
    QCOMPARE(before.size(), std::size_t{2});
    std::vector<std::string> namesBefore;
    for (const RoiList& list : w->viewer()->roiList())
      for (const RoiPtr& roi : list) namesBefore.push_back(roi->name());

    // Each format is written by its own method but read by the one loadRois, so the same checks
    // hold for all three.
    const std::vector<std::pair<QString, std::function<Status(const QString&)>>> formats = {
        {QStringLiteral("rois.json"), [&](const QString& path) { return w->files().saveRois(path); }},
        {QStringLiteral("rois-rt.dcm"), [&](const QString& path) { return w->files().exportRtStruct(path); }},
        {QStringLiteral("RoiSet.zip"), [&](const QString& path) { return w->files().exportRoiSet(path); }},
    };
    for (const auto& [file, write] : formats) {
      const QString path = dir.filePath(file);
      QCOMPARE(testing::errorOf(write(path)), std::string());
      ViewerWindow* other = open();
      QCOMPARE(testing::errorOf(other->files().loadRois(path)), std::string());
      // The panel shows the curves of the displayed slice location, so the other window must show
      // the same image before the two are compared.
      other->viewer()->setDisplayedImage(w->viewer()->imageView().curImage());
      other->refresh();
      QVERIFY2(curvesOf(other) == before, qPrintable(file));
      std::vector<std::string> names;
      for (const RoiList& list : other->viewer()->roiList())
        for (const RoiPtr& roi : list) names.push_back(roi->name());
      QVERIFY2(names == namesBefore, qPrintable(file));
      // Loading counts as a change. Marked as saved, the window closes without a question that
      // nobody would answer.
      other->history().markSaved();
      other->close();
    }
    // Loaded in place of the window's own ROIs, they read as before: "NAME", "NAME (2)", in
    // their colours, not numbered on from the families they replaced.
    QCOMPARE(testing::errorOf(w->files().loadRois(dir.filePath(QStringLiteral("rois.json")))), std::string());
    w->refresh();
    QVERIFY(curvesOf(w) == before);
    QCOMPARE(w->roiList()->tree()->topLevelItem(1)->text(RoiListDock::NameColumn),
             QStringLiteral("Kesto_261226_1506 (2)"));

    // An export from the menu says what it wrote and that two families share a name.
    for (const QString& menu :
         {QStringLiteral("Export &RT Structure Set…"), QStringLiteral("Export &ImageJ ROI set…")}) {
      QAction* action = nullptr;
      // The action is found by its full text, including the & that marks the shortcut letter and
      // the ellipsis, so changing the menu text means changing it here.
      for (QAction* a : w->findChildren<QAction*>())
        if (a->text() == menu) action = a;
      QVERIFY2(action, qPrintable(menu));
      const QString path = dir.filePath(QStringLiteral("from-menu"));
      answerFileDialog(path);
      action->trigger();
      const QString told = w->statusBar()->currentMessage();
      QVERIFY2(
          told.startsWith(QStringLiteral("Written: ") + path) && told.contains(QStringLiteral("Kesto_261226_1506 (2)")),
          qPrintable(told));
      // Removed so that the second export starts with no file at that path, as the first did.
      QFile::remove(path);
    }
  }

  void everyRoiEditAndPluginCommandIsOneUndoableStep() {
    ViewerWindow* w = openDemo();
    ViewerController& viewer = *w->viewer();
    QVERIFY(!w->undoAction()->isEnabled());

    // Drawing, by the keys a user presses.
    const RoiPtr prime = drawLesionRectangle(w);
    QVERIFY2(w->undoAction()->text().contains(QStringLiteral("Draw rectangle")), qPrintable(w->undoAction()->text()));
    keys(w, QKeySequence(QStringLiteral("Ctrl+Z")));
    QCOMPARE(roiCount(viewer), std::size_t{0});
    keys(w, QKeySequence(QStringLiteral("Ctrl+Shift+Z")));
    // Lists of ROI pointers are compared, so redo must bring back the same object and not an equal
    // copy. Anything else that refers to the ROI then stays valid.
    QCOMPARE(viewer.roiList()[0], RoiList{prime});

    // Moving by a drag, and deleting.
    const Rect2D placed = prime->rect();
    const QPointF inside = at(w, placed.x + placed.width / 2, placed.y + placed.height / 2);
    // The added (30, 10) is in canvas pixels, so the distance in the image depends on the zoom.
    // The check is therefore just that x changed.
    drag(w->canvas(), inside, inside + QPointF(30, 10));
    QVERIFY(prime->rect().x != placed.x);
    keys(w, QKeySequence(QStringLiteral("Ctrl+Z")));
    QCOMPARE(prime->rect().x, placed.x);
    QCOMPARE(prime->rect().y, placed.y);
    QTest::keyClick(w->canvas(), Qt::Key_Delete);
    QCOMPARE(roiCount(viewer), std::size_t{0});
    keys(w, QKeySequence(QStringLiteral("Ctrl+Z")));
    QCOMPARE(viewer.roiList()[0], RoiList{prime});

    // A pencil's points are moved in place; undo puts them back.
    w->toolAction(RoiTool::Pencil)->trigger();
    sendMouse(w->canvas(), QEvent::MouseButtonPress, at(w, 30, 30), Qt::LeftButton, Qt::LeftButton);
    for (QPointF p : {QPointF(50, 30), QPointF(50, 50), QPointF(30, 50)}) {
      sendMouse(w->canvas(), QEvent::MouseMove, at(w, p.x(), p.y()), Qt::NoButton, Qt::LeftButton);
    }
    sendMouse(w->canvas(), QEvent::MouseButtonRelease, at(w, 30, 50), Qt::LeftButton, Qt::NoButton);
    w->toolAction(RoiTool::Select)->trigger();
    const RoiPtr pencil = viewer.roiList()[0].back();
    QCOMPARE(pencil->type(), std::int32_t{kPencilRoi});
    // The coordinates are copied as numbers. A move changes the point objects in place, so keeping
    // pointers to them would compare the points with themselves.
    std::vector<std::pair<float, float>> drawn;
    for (const auto& p : pencil->points()) drawn.emplace_back(p->x(), p->y());
    drag(w->canvas(), at(w, 40, 40), at(w, 60, 45));
    QVERIFY(pencil->points().front()->x() != drawn.front().first);
    w->undoAction()->trigger();
    std::vector<std::pair<float, float>> back;
    for (const auto& p : pencil->points()) back.emplace_back(p->x(), p->y());
    QCOMPARE(back, drawn);
    w->undoAction()->trigger();  // the pencil itself
    QCOMPARE(viewer.roiList()[0], RoiList{prime});
    // The plug-in works on the selected ROI, and the selection last belonged to the pencil that
    // has just been undone.
    click(w->canvas(), inside);  // the rectangle is the selected ROI again

    // A propagation is one step; running it twice stacks a second set, and undo takes
    // only that run back. The name the plug-in gave goes with its step.
    QtWindow* control = runPlugin(w);
    press(control, "entireSeries");
    QCOMPARE(roiCount(viewer), std::size_t{24});
    press(control, "entireSeries");
    QCOMPARE(roiCount(viewer), std::size_t{47});
    QVERIFY2(w->undoAction()->text().contains(QStringLiteral("Propagate through the series")),
             qPrintable(w->undoAction()->text()));
    w->undoAction()->trigger();
    QCOMPARE(roiCount(viewer), std::size_t{24});
    w->undoAction()->trigger();
    QCOMPARE(roiCount(viewer), std::size_t{1});
    // The plug-in names the ROI when it propagates it, so undoing that step must also take the
    // name away; redo gives it back along with the copies.
    QCOMPARE(prime->name(), std::string());
    w->redoAction()->trigger();
    QCOMPARE(roiCount(viewer), std::size_t{24});
    QVERIFY(QString::fromStdString(prime->name()).startsWith(QStringLiteral("Kesto_")));

    // The control window's move and Delete all ROIs.
    const Rect2D before = prime->rect();
    press(control, "up");
    QCOMPARE(prime->rect().y, before.y - 3);
    QVERIFY(w->undoAction()->text().contains(QStringLiteral("Move ROI up")));
    w->undoAction()->trigger();
    QCOMPARE(prime->rect().y, before.y);
    pressNamed(control, "deleteAllROIsButton");
    QCOMPARE(roiCount(viewer), std::size_t{0});
    w->undoAction()->trigger();
    QCOMPARE(roiCount(viewer), std::size_t{24});
    QCOMPARE(w->curves()->curves().size(), std::size_t{1});

    // Load ROIs replaces them: one step too.
    QTemporaryDir dir;
    const QString doc = dir.filePath(QStringLiteral("one.json"));
    QFile file(doc);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(
        R"({"displayedImage": 0, "images": [{"index": 3, "rois": [{"type": "oval", "rect": [50, 40, 21, 11]}]}]})");
    file.close();
    QCOMPARE(testing::errorOf(w->files().loadRois(doc)), std::string());
    // The document has one ROI, which replaces all 24. Undo must restore the 24, with the drawn
    // one as the same object.
    QCOMPARE(roiCount(viewer), std::size_t{1});
    QVERIFY(w->undoAction()->text().contains(QStringLiteral("Load ROIs")));
    w->undoAction()->trigger();
    QCOMPARE(roiCount(viewer), std::size_t{24});
    QCOMPARE(viewer.roiList()[0].front(), prime);

    // Selecting changes no ROI: no step.
    const QString top = w->undoAction()->text();
    pressNamed(control, "selectROIButton");
    click(w->canvas(), at(w, 5, 5));
    QCOMPARE(w->undoAction()->text(), top);
  }

  void tryGradientShowsTheModifiedPlaneAndUndoBringsTheImageBack() {
    ViewerWindow* w = openDemo();
    drawLesionRectangle(w);
    ViewerController& viewer = *w->viewer();
    const SeriesImage& image = *viewer.pixList()[0];
    // A copy of the acquired plane. `image` refers to the viewer's own image, which the gradient
    // overwrites.
    const std::vector<float> acquired(image.fImage(), image.fImage() + 256 * 256);
    const double mean = *w->curves()->curves().front().points.front().mean;
    QVERIFY(!w->statusText().contains(QStringLiteral("MODIFIED")));

    QtWindow* control = runPlugin(w);
    pressNamed(control, "trySobelButton");
    QVERIFY(!std::equal(acquired.begin(), acquired.end(), image.fImage()));
    QVERIFY2(w->statusText().contains(QStringLiteral("MODIFIED by Try gradient")), qPrintable(w->statusText()));
    QVERIFY(w->canvas()->notice().contains(QStringLiteral("not the acquired values")));
    // The curve is measured on the modified plane, so its first mean moves too. That is why the
    // notice on the image matters.
    QVERIFY(*w->curves()->curves().front().points.front().mean != mean);
    // Another image of the series is as acquired.
    QTest::keyClick(w->canvas(), Qt::Key_Right);
    QVERIFY(!w->statusText().contains(QStringLiteral("MODIFIED")));
    QTest::keyClick(w->canvas(), Qt::Key_Left);

    keys(w, QKeySequence(QStringLiteral("Ctrl+Z")));
    // Compared byte by byte, so the plane must come back exactly. Undoing the filter by
    // calculation could leave rounding differences.
    QVERIFY(std::memcmp(acquired.data(), image.fImage(), acquired.size() * sizeof(float)) == 0);
    QVERIFY(!w->statusText().contains(QStringLiteral("MODIFIED")));
    QVERIFY(w->canvas()->notice().isEmpty());
    QCOMPARE(*w->curves()->curves().front().points.front().mean, mean);
    QCOMPARE(roiCount(viewer), std::size_t{1});
    w->redoAction()->trigger();
    QVERIFY(w->statusText().contains(QStringLiteral("MODIFIED by Try gradient")));
  }

  void closingWithUnsavedRoisAsksToSaveDiscardOrCancel() {
    QTemporaryDir dir;
    // Nothing changed: it closes without a question.
    QPointer<ViewerWindow> untouched = openDemo();
    QVERIFY(untouched->close());
    // A closed window is deleted by a posted event that a test's own loop does not handle, so it
    // is delivered here by hand. Without this the pointer would still be set.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(untouched.isNull());

    QPointer<ViewerWindow> w = openDemo();
    drawLesionRectangle(w);
    QVERIFY(w->isWindowModified());
    QString asked;
    whenModal<QMessageBox>([&](QMessageBox* box) {
      asked = box->text();
      clickMessageBoxButton(box, QMessageBox::Cancel);
    });
    // close() returns false when the window refuses. After Cancel it must still be visible, and
    // the host must still list its viewer.
    QVERIFY(!w->close());
    QVERIFY(asked.contains(QStringLiteral("changed since they were last saved")));
    QVERIFY(w && w->isVisible());
    QCOMPARE(app_->host().viewers().getDisplayed2DViewers().size(), std::size_t{1});

    // Undone back to what was saved (nothing): no question either.
    w->undoAction()->trigger();
    // The state equals the saved one again, so the window no longer counts as modified. Being
    // modified depends on the place in the undo history, not on whether anything was ever done.
    QVERIFY(!w->isWindowModified());
    w->redoAction()->trigger();

    // Save asks where, writes, and closes.
    const QString path = dir.filePath(QStringLiteral("kept.json"));
    whenModal<QMessageBox>([&](QMessageBox* box) {
      // The file dialog's answer is queued while the message box is still up, because the click on
      // Save leads on to that dialog and the test gets no other turn before it opens.
      answerFileDialog(path);
      clickMessageBoxButton(box, QMessageBox::Save);
    });
    QVERIFY(w->close());
    QVERIFY(QFile::exists(path));
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(w.isNull());

    // Discard closes the last window without writing.
    QPointer<ViewerWindow> last = openDemo();
    drawLesionRectangle(last);
    whenModal<QMessageBox>([](QMessageBox* box) { clickMessageBoxButton(box, QMessageBox::Discard); });
    QVERIFY(last->close());
    QVERIFY(app_->host().viewers().getDisplayed2DViewers().empty());
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{QStringLiteral("kept.json")});
  }

  void quitStopsAtTheFirstWindowKeptOpen() {
    QPointer<ViewerWindow> clean = openDemo();
    QPointer<ViewerWindow> edited = openDemo();
    QPointer<ViewerWindow> third = openDemo();
    drawLesionRectangle(edited);
    runPlugin(edited);
    QWidget* form = app_->controlWindow()->widget();
    // Windows are closed in the order they were opened. The first has no changes and goes without
    // a question, the second asks and is kept, and the third must not be reached.
    whenModal<QMessageBox>([](QMessageBox* box) { clickMessageBoxButton(box, QMessageBox::Cancel); });
    QVERIFY(!app_->closeAllViewers());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QVERIFY(clean.isNull());
    QVERIFY(edited && third);
    QVERIFY(form->isVisible());
  }

  void statusLineFollowsEveryImageChangeAndEdit() {
    ViewerWindow* w = openDemo();
    ImageCanvas* canvas = w->canvas();
    // The value the status line should show for the pixel at (70, 80), read from the image itself
    // with the same one decimal.
    const auto valueAt = [&](int image) {
      return QString::fromStdString(formatFixed(w->viewer()->pixList()[image]->fImage()[80 * 256 + 70], 1));
    };
    sendMouse(canvas, QEvent::MouseMove, canvas->toCanvas({70.5, 80.5}), Qt::NoButton, Qt::NoButton);
    QVERIFY(w->statusText().contains(QStringLiteral("pixel (70, 80) = ") + valueAt(0)));
    // The lesion enhances: the value changes from image to image.
    for (int k = 0; k < 4; ++k) QTest::keyClick(canvas, Qt::Key_Right);
    QVERIFY(valueAt(8) != valueAt(0));
    // The mouse has not moved since image 0. The status line must look the value up again on the
    // new image, as a remembered one would belong to another time point.
    QVERIFY2(w->statusText().contains(QStringLiteral("pixel (70, 80) = ") + valueAt(8)), qPrintable(w->statusText()));
    QTest::keyClick(canvas, Qt::Key_Down);
    QVERIFY(w->statusText().contains(QStringLiteral("pixel (70, 80) = ") + valueAt(9)));

    // The selected ROI's figures follow its edits.
    const RoiPtr roi = drawRectangle(w, QRectF(60, 70, 20, 20));
    // Four steps right and one down end at image 9, so the ROI is measured there; 20 × 20 pixels
    // give the 400 in the text.
    const RoiStatisticsRow row = roiStatistics(*roi, *w->viewer()->pixList()[9], 9);
    QVERIFY2(w->roiReadOut().contains(QStringLiteral("mean %1, SD %2, 400 px, %3 mm²")
                                          .arg(QString::fromStdString(formatFixed(*row.mean, 1)),
                                               QString::fromStdString(formatFixed(*row.sd, 1)),
                                               QString::fromStdString(formatFixed(row.areaMm2, 1)))),
             qPrintable(w->roiReadOut()));
    QTest::keyClick(canvas, Qt::Key_Delete);
    QVERIFY(w->roiReadOut().isEmpty());
    // Leaving the image clears the pixel.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(canvas, &leave);
    QVERIFY(!w->statusText().contains(QStringLiteral("pixel (")));
  }

  void aManualThresholdThatIsNotANumberStopsThePropagation() {
    ViewerWindow* w = openDemo();
    drawLesionRectangle(w);
    QtWindow* control = runPlugin(w);
    clickBox(widgetOf<QCheckBox>(control, "useMotionCorrectionCheckBox"));
    clickBox(widgetOf<QCheckBox>(control, "thresholdCheckBox"));
    auto* edit = widgetOf<QLineEdit>(control, "thresholdTextField");
    QVERIFY(!edit->isHidden());
    // The field starts with "45". Selecting it first makes the typed text replace it and not join
    // it.
    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("12,5"));
    QCOMPARE(edit->text(), QStringLiteral("12,5"));
    press(control, "entireSeries");
    // Just the drawn ROI: the propagation must stop before the first copy. Running on with another
    // threshold than the one shown would give results the user cannot explain.
    QCOMPARE(roiCount(*w->viewer()), std::size_t{1});
    QCOMPARE(textOf(control, "panelText"), QString());
    QVERIFY(edit->property("refused").toBool());
    QVERIFY(alerts_->alerts.empty());
    // Said where it stays: the status bar of the viewer.
    QVERIFY2(w->statusBar()->currentMessage().startsWith(QStringLiteral("Not propagated: “12,5” is not a number")),
             qPrintable(w->statusBar()->currentMessage()));

    edit->selectAll();
    QTest::keyClicks(edit, QStringLiteral("12.5"));
    press(control, "entireSeries");
    QCOMPARE(roiCount(*w->viewer()), std::size_t{24});
    QVERIFY(textOf(control, "panelText").contains(QStringLiteral("Corresponding offset vector: (")));
  }

  void afterAControlWindowButtonTheArrowsStepImagesAgain() {
    ViewerWindow* w = openDemo();
    drawLesionRectangle(w);
    QtWindow* control = runPlugin(w);
    control->widget()->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(control->widget()));
    press(control, "up");
    // Activation is handled by the event loop some time after the click, so the check is repeated
    // until it holds or the time runs out.
    QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(w));
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(w->canvas()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Right);
    QCOMPARE(w->canvas()->displayedImage(), 2);
  }

  void curvesReadTheHoveredPointAndMarkTheDisplayedImage() {
    ViewerWindow* w = openDemo();
    drawLesionRectangle(w);
    press(runPlugin(w), "entireSeries");
    CurvesPanel* curves = w->curves();
    QCoreApplication::processEvents();
    QWidget* viewport = curves->chartView()->viewport();
    const auto point = curves->pointPosition(0, 5);
    QVERIFY(point);
    // Two pixels beside the point, as a hand would be: hovering takes the nearest point within
    // reach. Point 5 is image 10, as two slice locations alternate.
    sendMouse(viewport, QEvent::MouseMove, *point + QPointF(2, -1), Qt::NoButton, Qt::NoButton);
    QVERIFY2(curves->readOut().contains(QStringLiteral("image 10,")), qPrintable(curves->readOut()));
    QVERIFY(curves->readOut().contains(QStringLiteral("mean ")));
    sendMouse(viewport, QEvent::MouseMove, QPointF(2, 2), Qt::NoButton, Qt::NoButton);
    QVERIFY(curves->readOut().startsWith(QStringLiteral("Hover a point")));

    const auto time = [&](int image) { return w->viewer()->pixList()[image]->info().acquisitionTime; };
    QVERIFY(curves->timeAxis());
    QCOMPARE(curves->markedX(), std::optional<double>(time(0)));
    QTest::keyClick(w->canvas(), Qt::Key_Right);
    QCOMPARE(curves->markedX(), std::optional<double>(time(2)));
    QTest::keyClick(w->canvas(), Qt::Key_Down);  // slice B has no ROI
    // No curve is shown for this slice location, so there is no mark either. An empty value says
    // so more clearly than a position at 0.
    QCOMPARE(curves->markedX(), std::nullopt);
  }

  void controlWindowOpensBesideTheViewerAndWhereTheUserMovedIt() {
    ViewerWindow* w = openDemo();
    const QRect area = w->screen()->availableGeometry();
    // The left half of the screen is taken, which leaves the right half free for the control
    // window.
    w->setGeometry(QRect(area.topLeft(), QSize(area.width() / 2, area.height() * 2 / 3)));
    QCoreApplication::processEvents();
    QtWindow* control = runPlugin(w);
    QWidget* form = control->widget();
    QVERIFY2(!form->frameGeometry().intersects(w->frameGeometry()),
             qPrintable(QStringLiteral("%1,%2").arg(form->x()).arg(w->frameGeometry().right())));
    QVERIFY(area.contains(form->frameGeometry().topLeft()));

    // No room beside it: the control window goes over the image, never over the curves.
    form->close();  // open, Ctrl+P would only bring it forward
    w->setGeometry(area);
    QCoreApplication::processEvents();
    runPlugin(w);
    form = app_->controlWindow()->widget();
    // The dock's rectangle is turned into screen coordinates, as the control window is a window of
    // its own and its frame is given in those.
    const QRect dock(w->curvesDock()->mapToGlobal(QPoint(0, 0)), w->curvesDock()->size());
    QVERIFY(!form->frameGeometry().intersects(dock));

    // Where the user puts it, it comes back.
    const QPoint chosen = area.topLeft() + QPoint(40, 30);
    // A move after the window was placed counts as the user's choice. Closing and running again
    // must bring it back there, not to the place beside the viewer.
    form->move(chosen);
    form->close();
    runPlugin(w);
    QCOMPARE(app_->controlWindow()->widget()->pos(), chosen);
  }

  void layoutStaysPutWhenTheThresholdShowsAndBetweenSlices() {
    ViewerWindow* w = openDemo();
    QtWindow* control = runPlugin(w);
    QWidget* form = control->widget();
    QCoreApplication::processEvents();
    QPushButton* forward = buttonWithIdentifier(control, "forward");
    // The button lies below the threshold field. Its position must not change when the field
    // appears, or the user would click something else.
    const int y = forward->mapTo(form, QPoint()).y();
    clickBox(widgetOf<QCheckBox>(control, "thresholdCheckBox"));
    QCoreApplication::processEvents();
    QVERIFY(!widgetOf<QLineEdit>(control, "thresholdTextField")->isHidden());
    QCOMPARE(forward->mapTo(form, QPoint()).y(), y);

    // The dock keeps its width whether the slice location has curves or not.
    drawLesionRectangle(w);
    QCoreApplication::processEvents();
    const int dockWidth = w->curvesDock()->width();
    // The canvas must keep its place too: if the dock grew and shrank with its contents, the image
    // would be rescaled with each change of slice.
    const QRect canvas = w->canvas()->geometry();
    for (Qt::Key key : {Qt::Key_Down, Qt::Key_Up, Qt::Key_Down}) {
      QTest::keyClick(w->canvas(), key);
      QCoreApplication::processEvents();
      QCOMPARE(w->curvesDock()->width(), dockWidth);
      QCOMPARE(w->canvas()->geometry(), canvas);
    }
  }

  void windowsStayOnScreenAndTitlesTellSeriesApart() {
    QTemporaryDir dir;
    QVERIFY(writeDicomSeries(makePhantom({1, 1}).images, dir.path().toStdString()).ok());
    ViewerWindow* one = app_->openSeries(dir.path());
    QVERIFY(one);
    QVERIFY2(one->windowTitle().contains(QStringLiteral("— 1 image")) &&
                 !one->windowTitle().contains(QStringLiteral("1 images")),
             qPrintable(one->windowTitle()));

    std::vector<ViewerWindow*> demos;
    for (int k = 0; k < 5; ++k) demos.push_back(app_->openDemo());
    // "[*]" is Qt's placeholder for the mark of unsaved changes. windowTitle() returns it as
    // written, while on screen it is an asterisk or nothing.
    QCOMPARE(demos[0]->windowTitle(), QStringLiteral("Phantom (demo series) — 48 images[*] — vantrel viewer"));
    QStringList titles;
    for (ViewerWindow* d : demos) {
      QVERIFY(!titles.contains(d->windowTitle()));
      titles << d->windowTitle();
      const QRect area = d->screen()->availableGeometry();
      QVERIFY2(area.contains(d->frameGeometry()), qPrintable(QStringLiteral("%1 %2 %3x%4 in %5x%6")
                                                                 .arg(d->frameGeometry().x())
                                                                 .arg(d->frameGeometry().y())
                                                                 .arg(d->frameGeometry().width())
                                                                 .arg(d->frameGeometry().height())
                                                                 .arg(area.width())
                                                                 .arg(area.height())));
    }
    QVERIFY(titles[4].contains(QStringLiteral("(5)")));
  }

  void readOutsHelpAndImageInformation() {
    ViewerWindow* w = openDemo();
    // Image information of the displayed image.
    QStringList rows;
    // Each row becomes "name=value", so that one search checks the value together with its label.
    for (int r = 0; r < w->infoTable()->rowCount(); ++r)
      rows << w->infoTable()->item(r, 0)->text() + QStringLiteral("=") + w->infoTable()->item(r, 1)->text();
    QVERIFY2(rows.contains(QStringLiteral("Size=256 × 256 pixels")), qPrintable(rows.join(QLatin1Char('\n'))));
    QVERIFY(rows.contains(QStringLiteral("Slice, time point=1 of 2, 1 of 24")));
    QTest::keyClick(w->canvas(), Qt::Key_Down);
    // The same row must now tell slice 2, and exactly once, so the table was refilled and not
    // added to.
    QVERIFY(w->infoTable()->findItems(QStringLiteral("2 of 2, 1 of 24"), Qt::MatchExactly).size() == 1);

    // Help > Keyboard shortcuts lists the navigation and undo.
    QString shown;
    whenModal<QMessageBox>([&](QMessageBox* box) {
      shown = box->text();
      box->close();
    });
    w->shortcutsAction()->trigger();
    QVERIFY(shown.contains(QStringLiteral("Up / Down")) && shown.contains(QStringLiteral("Ctrl+Z")));
  }

  void oneDarkThemeAndTheImageKeepsMostOfASmallWindow() {
    ViewerWindow* w = openDemo();
    // Lightness runs from 0 to 255. The limits require a dark background with light text without
    // fixing the exact colours.
    QVERIFY(QApplication::palette().color(QPalette::Window).lightness() < 80);
    QVERIFY(QApplication::palette().color(QPalette::WindowText).lightness() > 180);
    QCOMPARE(w->curves()->chartView()->chart()->theme(), QChart::ChartThemeDark);
    w->resize(600, 400);
    QCoreApplication::processEvents();
    QVERIFY(w->curvesDock()->isVisible());
    // 330 of the 600 pixels: the image keeps more than half of the width with the curves dock
    // still visible.
    QVERIFY2(w->canvas()->width() >= 330, qPrintable(QString::number(w->canvas()->width())));
  }

  void withoutADisplayTheProgramSaysSoInOneLine() {
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child process inherits the environment. The test itself runs on the offscreen platform,
    // so that setting has to go along with the two display variables; otherwise the program would
    // start without trouble.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.remove(QString::fromLatin1(name));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(VANTREL_VIEWER_PROGRAM), {QStringLiteral("--demo")});
    QVERIFY(program.waitForFinished(20000));
    // The program must end by itself with code 1. A crash would be another exit status, even if it
    // also printed a message.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.exitCode(), 1);
    const QString err = QString::fromLocal8Bit(program.readAllStandardError());
    QCOMPARE(err.count(QLatin1Char('\n')), 1);
    QVERIFY2(err.startsWith(QStringLiteral("vantrel-viewer: no display")), qPrintable(err));
  }

  void doubtfulCopiesAreDashedRedListedAndLeadToTheirImage() {
    // The phantom with one time point of slice A replaced by a flat plane: the steps into
    // and out of it have nothing to match on.
    Phantom phantom = makePhantom();
    std::vector<std::size_t> sliceA;
    for (std::size_t k = 0; k < phantom.truth.size(); ++k)
      if (phantom.truth[k].slice == 0) sliceA.push_back(k);
    // The fourth image of slice A. The first step ends at sliceA[1], well before the flat plane,
    // so that copy serves as the good example further down.
    const std::size_t flat = sliceA[3];
    SeriesImage& plane = *phantom.images[flat];
    // One operand is widened before multiplying, so the product is formed in size_t. A constant
    // plane has no structure, so no shift fits better than another.
    std::fill(plane.fImage(), plane.fImage() + static_cast<std::size_t>(plane.pwidth()) * plane.pheight(), 100.0f);
    auto viewer = std::make_shared<ViewerController>(std::move(phantom.images));
    viewer->setDisplayedImage(0);
    SeriesFacts facts;
    facts.description = QStringLiteral("Flat frame");
    ViewerWindow* w = app_->showViewer(viewer, facts);
    w->resize(1100, 640);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QVERIFY(drawLesionRectangle(w));
    QtWindow* control = runPlugin(w);
    clickBox(widgetOf<QCheckBox>(control, "useMotionCorrectionCheckBox"));
    press(control, "forward");

    // Every copy carries its match's quality; the flat one's are doubtful, the others not.
    std::set<std::size_t> doubtfulImages;
    for (std::size_t k : sliceA) {
      // Image 0 has the drawn ROI, which no match has placed.
      if (k == 0) continue;
      const RoiList& list = viewer->roiList()[k];
      QCOMPARE(list.size(), std::size_t{1});
      QVERIFY2(list.front()->matchQuality(), qPrintable(QString::number(k)));
      if (list.front()->matchQuality()->doubtful) doubtfulImages.insert(k);
    }
    QVERIFY(doubtfulImages.count(flat));
    // The first copy comes from two ordinary planes and must not be doubted. How many copies are
    // doubtful besides the flat one is left open, and the checks below use the set found here.
    QVERIFY(!doubtfulImages.count(sliceA[1]));
    DoubtfulList* list = w->doubtfulList();
    QCOMPARE(list->copies().size(), doubtfulImages.size());
    QCOMPARE(w->doubtfulDock()->windowTitle(), QStringLiteral("Doubtful copies (%1)").arg(doubtfulImages.size()));
    const std::string reason = viewer->roiList()[flat].front()->matchQuality()->reason;
    QVERIFY(!reason.empty());

    // Drawn dashed red with the reason on its image; a trusted copy has no red.
    const auto redOn = [&](std::size_t image) {
      w->canvas()->setDisplayedImage(static_cast<int>(image));
      return pixelsOf(w->canvas()->grab().toImage(), kDoubtfulColour, 6);
    };
    QVERIFY(redOn(flat) > 40);
    QCOMPARE(redOn(sliceA[1]), 0);
    // On the curve, the points of the doubtful copies are red rings, and the kinetics table counts them.
    w->canvas()->setDisplayedImage(0);
    CurvesPanel* curves = w->curves();
    QCoreApplication::processEvents();
    std::vector<double> ringed;
    for (QAbstractSeries* s : curves->chartView()->chart()->series())
      if (s->objectName() == QLatin1String("doubtfulPoints"))
        for (const QPointF& point : static_cast<QXYSeries*>(s)->points()) ringed.push_back(point.x());
    std::vector<double> expected;
    for (std::size_t k : doubtfulImages)
      expected.push_back(curves->timeAxis() ? viewer->pixList()[k]->info().acquisitionTime : static_cast<double>(k));
    // Both are sorted, since the question is which images are marked and not the order in which
    // the points were added.
    std::sort(ringed.begin(), ringed.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(ringed, expected);
    QCOMPARE(curves->kineticsTable()->item(6, 0)->text(), QString::number(doubtfulImages.size()));

    // A click on a line shows that image with the copy selected.
    w->doubtfulDock()->raise();
    QCoreApplication::processEvents();
    // Finds the flat image's line. The search has no end of its own: it relies on the flat image
    // being in the list, which follows from the checks above.
    std::size_t row = 0;
    while (list->copies()[row].image != flat) ++row;
    QListWidgetItem* item = list->item(static_cast<int>(row));
    QVERIFY(item->text().contains(QString::fromStdString(reason)));
    QVERIFY(item->text().startsWith(QStringLiteral("Image %1: ").arg(flat)));
    // Another image is shown first, so that the click has something to change.
    w->canvas()->setDisplayedImage(0);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, list->visualItemRect(item).center());
    QCOMPARE(w->canvas()->displayedImage(), static_cast<int>(flat));
    QCOMPARE(viewer->selectedROIs(), std::vector<RoiPtr>{viewer->roiList()[flat].front()});

    // Moving the copy by hand ends the doubt (the match judged another place); undo
    // brings the copy back with it.
    const RoiPtr copy = viewer->roiList()[flat].front();
    const Point2D c = copy->centroid();
    drag(w->canvas(), at(w, c.x, c.y), at(w, c.x + 6, c.y + 4));
    // The quality judged the place that the match had found, so after a move by hand it no longer
    // says anything about the ROI and is dropped.
    QVERIFY(!copy->matchQuality());
    QCOMPARE(list->copies().size(), doubtfulImages.size() - 1);
    keys(w, QKeySequence::Undo);
    QVERIFY(copy->matchQuality() && copy->matchQuality()->doubtful);
    QCOMPARE(list->copies().size(), doubtfulImages.size());
    // Undoing the propagation empties the list.
    keys(w, QKeySequence::Undo);
    QVERIFY(list->copies().empty());
    QCOMPARE(w->doubtfulDock()->windowTitle(), QStringLiteral("Doubtful copies"));
  }

  void curvesDockShowsEachCurvesKinetics() {
    ViewerWindow* w = openDemo();
    drawLesionRectangle(w);
    w->toolAction(RoiTool::Oval)->trigger();
    // The second ROI stays on image 0 without copies. Its curve has one point, too few for some of
    // the figures, which lets the test see how missing ones are shown.
    drag(w->canvas(), at(w, 20, 20), at(w, 40, 36));  // background, unnamed
    w->canvas()->setFocus();
    QtWindow* control = runPlugin(w);
    pressNamed(control, "selectROIButton");  // back to the lesion
    press(control, "entireSeries");
    CurvesPanel* curves = w->curves();
    QCOMPARE(curves->curves().size(), std::size_t{2});
    QTableWidget* table = curves->kineticsTable();
    QCOMPARE(table->columnCount(), 2);
    // Each column: the curve's label and the figures of its own points.
    for (int c = 0; c < 2; ++c) {
      // The expected figures are computed from the curve's own points, so a column filled from
      // another curve is noticed.
      const CurveKinetics expected = curveKinetics(curves->curves()[static_cast<std::size_t>(c)]);
      QCOMPARE(table->horizontalHeaderItem(c)->text(), curves->labels()[static_cast<std::size_t>(c)]);
      QCOMPARE(table->item(0, c)->text(), QString::fromStdString(expected.curveType()));
      // A figure that cannot be computed is shown as a dash, not as 0, which would read as a
      // measured value.
      QCOMPARE(table->item(1, c)->text(), expected.peakEnhancement
                                              ? QString::fromStdString(formatFixed(*expected.peakEnhancement, 1))
                                              : QStringLiteral("—"));
      QCOMPARE(table->item(2, c)->text(), expected.timeToPeak
                                              ? QString::fromStdString(formatFixed(*expected.timeToPeak, 1))
                                              : QStringLiteral("—"));
    }
    // The lesion enhances; the background's figures that cannot be had say why.
    const auto& k = curves->kinetics();
    QVERIFY(k[0].peakEnhancement && *k[0].peakEnhancement > 20);
    // If the background has no such figure, there must be a note that gives the reason, and the
    // cell's tool tip must carry it.
    if (!k[1].peakEnhancement) {
      QVERIFY(!k[1].notes.empty());
      QVERIFY(table->item(1, 1)->toolTip().contains(QString::fromStdString(k[1].notes.front())));
    }
    QVERIFY(table->item(0, 0)->text() != QStringLiteral("undefined / undefined"));
    // Another slice location without ROIs: no rows.
    keys(w, QKeySequence(Qt::Key_Down));
    QCOMPARE(table->columnCount(), 0);
  }

  void aRecordedSessionReplaysToTheSameLogAndDocument() {
    QTemporaryDir dir;
    const QString series = dir.filePath(QStringLiteral("series"));
    QVERIFY(writeDicomSeries(makePhantom().images, series.toStdString()).ok());
    ViewerWindow* w = app_->openSeries(series);
    QVERIFY(w);
    w->resize(1100, 640);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    const RoiPtr lesion = drawLesionRectangle(w);
    // Saved before recording starts. Both replays load this file, so that they begin with the same
    // ROIs as the session.
    const QString start = dir.filePath(QStringLiteral("start.json"));
    QCOMPARE(testing::errorOf(w->files().saveRois(start)), std::string());
    const QString script = dir.filePath(QStringLiteral("session.vsc"));
    answerFileDialog(script);
    w->recordAction()->trigger();
    QVERIFY(app_->recorderOf(w));
    QVERIFY(w->findChild<QLabel*>(QStringLiteral("recordingLabel"))->isVisible());

    // The session: a propagation with motion correction, a second ROI moved by the
    // buttons, selections by mouse, a manual threshold, Try gradient, other images.
    keys(w, QKeySequence(QStringLiteral("Ctrl+P")));
    QtWindow* control = app_->controlWindow();
    QVERIFY(control);
    clickBox(widgetOf<QCheckBox>(control, "useMotionCorrectionCheckBox"));
    press(control, "entireSeries");
    keys(w, QKeySequence(Qt::Key_Right));
    keys(w, QKeySequence(Qt::Key_Right));
    // Two time points on from image 0, so image 4. It is kept in a variable because the gradient
    // is later applied to it and its pixels are compared at the end.
    const int second = w->canvas()->displayedImage();
    w->toolAction(RoiTool::Oval)->trigger();
    drag(w->canvas(), at(w, 20, 20), at(w, 40, 36));
    w->toolAction(RoiTool::Select)->trigger();
    auto* slider = widgetOf<QSlider>(control, "stepSlider");
    QTest::keyClick(slider, Qt::Key_Right);
    QTest::keyClick(slider, Qt::Key_Right);
    // The step starts at 3, and each arrow key adds 1.
    QCOMPARE(slider->value(), 5);
    press(control, "up");
    // A live reference: the lesion's copy comes first, as the propagation ran before the oval was
    // drawn.
    const RoiList& list = w->viewer()->roiList()[static_cast<std::size_t>(second)];
    QCOMPARE(list.size(), std::size_t{2});
    // Shift-click the lesion's copy too; a plain click on a selected ROI keeps both.
    click(w->canvas(), at(w, list[0]->centroid().x, list[0]->centroid().y), Qt::ShiftModifier);
    QCOMPARE(w->viewer()->selectedROIs().size(), std::size_t{2});
    click(w->canvas(), at(w, list[1]->centroid().x, list[1]->centroid().y));
    QCOMPARE(w->viewer()->selectedROIs().size(), std::size_t{2});
    press(control, "right");
    click(w->canvas(), at(w, 2, 2));  // empty space: nothing selected
    QVERIFY(w->viewer()->selectedROIs().empty());
    click(w->canvas(), at(w, list[1]->centroid().x, list[1]->centroid().y));
    pressNamed(control, "selectROIButton");
    clickBox(widgetOf<QCheckBox>(control, "thresholdCheckBox"));
    auto* field = widgetOf<QLineEdit>(control, "thresholdTextField");
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("37.5"));
    press(control, "backward");
    pressNamed(control, "trySobelButton");
    keys(w, QKeySequence(Qt::Key_Down));
    keys(w, QKeySequence(Qt::Key_End));
    w->recordAction()->trigger();  // stop
    QVERIFY(!app_->recorderOf(nullptr));
    QVERIFY(w->findChild<QLabel*>(QStringLiteral("recordingLabel"))->isHidden());
    const QString recorded = fileText(script);
    // Each action of the session has a script line, so there must be no remark about something a
    // script cannot do. One such remark would mean that the replay cannot match.
    QVERIFY2(!recorded.contains(QStringLiteral("not recorded")), qPrintable(recorded));
    // The threshold was typed key by key but must be recorded as one line with the final value,
    // directly before the press that uses it.
    QVERIFY2(recorded.contains(QStringLiteral("set thresholdTextField 37.5\npress backwardButton")),
             qPrintable(recorded));

    // The program replays it on the same files and the start's ROIs.
    const QString out = dir.filePath(QStringLiteral("out"));
    QProcess run;
    // The command-line program gets the same series, the saved starting ROIs and the recorded
    // script. It runs as a separate process, so nothing of this viewer's state can help it.
    run.start(QStringLiteral(VANTREL_CLI_PROGRAM), {QStringLiteral("run"), series, QStringLiteral("--rois"), start,
                                                    QStringLiteral("--script"), script, QStringLiteral("--out"), out});
    QVERIFY(run.waitForFinished(120000));
    QVERIFY2(run.exitCode() == 0, run.readAllStandardError().constData());
    const QString log = textOf(control, "panelText");
    QVERIFY(log.count(QStringLiteral("Corresponding offset vector")) > 20);
    // The session and the replay may fall into different minutes, so the minute in the names is
    // taken out on both sides.
    QCOMPARE(withoutMinute(fileText(out + QStringLiteral("/log.txt"))), withoutMinute(log));
    const QString document = QString::fromStdString(writeRoiDocument(*w->viewer()));
    QCOMPARE(withoutMinute(fileText(out + QStringLiteral("/rois.json"))), withoutMinute(document));

    // Tools > Run script on another viewer of the series does the same, as one step.
    ViewerWindow* again = app_->openSeries(series);
    QVERIFY(again && again != w);
    QCOMPARE(testing::errorOf(again->files().loadRois(start)), std::string());
    const std::string before = writeRoiDocument(*again->viewer());
    const int shownBefore = again->canvas()->displayedImage();
    // Counted after loading the ROIs, which is a step of its own, so that the script alone can be
    // seen to add one.
    const int steps = again->history().stack()->count();
    answerFileDialog(script);
    again->runScriptAction()->trigger();
    QVERIFY2(alerts_->alerts.empty(), alerts_->alerts.empty() ? "" : alerts_->alerts.front().message.c_str());
    QCOMPARE(withoutMinute(QString::fromStdString(writeRoiDocument(*again->viewer()))), withoutMinute(document));
    const auto plane = [](ViewerWindow* v, int k) {
      const SeriesImage& image = *v->viewer()->pixList()[static_cast<std::size_t>(k)];
      return std::vector<float>(image.fImage(),
                                image.fImage() + static_cast<std::size_t>(image.pwidth()) * image.pheight());
    };
    // The gradient changes pixels, which the ROI document does not contain, so the plane is
    // compared separately.
    QVERIFY(plane(again, second) == plane(w, second));  // the gradient
    // The same curves: each press's copies join their source, the drawn oval is its own.
    w->canvas()->setDisplayedImage(second);
    again->canvas()->setDisplayedImage(second);
    // The number of points per curve shows how the ROIs were grouped into families. Equal
    // documents alone would not show that.
    const auto curveSizes = [](ViewerWindow* v) {
      std::vector<std::size_t> sizes;
      for (const TimeIntensityCurve& c : v->curves()->curves()) sizes.push_back(c.points.size());
      return sizes;
    };
    QCOMPARE(w->curves()->curves().size(), std::size_t{2});
    QCOMPARE(curveSizes(again), curveSizes(w));
    QCOMPARE(again->history().stack()->count(), steps + 1);
    QCOMPARE(again->undoAction()->text(), QStringLiteral("&Undo Run script session.vsc"));
    keys(again, QKeySequence(QStringLiteral("Ctrl+Z")));
    again->canvas()->setDisplayedImage(shownBefore);  // undo leaves the image shown as it is
    QCOMPARE(writeRoiDocument(*again->viewer()), before);
    // The acquired values are read from the files again, since the other window still shows the
    // filtered plane. Undo must bring back exactly these.
    const SeriesLoadResult acquired = loadDicomSeries(series.toStdString());
    const SeriesImage& original = *acquired.images[static_cast<std::size_t>(second)];
    QVERIFY(plane(again, second) ==
            std::vector<float>(original.fImage(),
                               original.fImage() + static_cast<std::size_t>(original.pwidth()) * original.pheight()));
    (void)lesion;
  }

  void scriptsThatCannotRunOrEditsNoLineDoesAreTold() {
    QTemporaryDir dir;
    ViewerWindow* w = openDemo();
    const RoiPtr roi = drawLesionRectangle(w);
    // A refused script runs nothing: the message names the file and the line.
    const QString bad = dir.filePath(QStringLiteral("bad.vsc"));
    {
      QFile f(bad);
      QVERIFY(f.open(QIODevice::WriteOnly));
      f.write("image 0\npress forwardButton\nset stepSlider many\nimage 4000\n");
    }
    const std::string before = writeRoiDocument(*w->viewer());
    answerFileDialog(bad);
    w->runScriptAction()->trigger();
    QCOMPARE(alerts_->alerts.size(), std::size_t{1});
    QVERIFY2(QString::fromStdString(alerts_->alerts.front().message).contains(QStringLiteral("bad.vsc:3:")),
             alerts_->alerts.front().message.c_str());
    QCOMPARE(writeRoiDocument(*w->viewer()), before);
    // The one step is the drawing of the rectangle.
    QCOMPARE(w->history().stack()->count(), 1);
    // A script that stops at a line keeps what it did before it, as one step.
    const QString stops = dir.filePath(QStringLiteral("stops.vsc"));
    {
      // The inner block ends the file's life before the script is run, so that its text has been
      // written out by then.
      QFile f(stops);
      QVERIFY(f.open(QIODevice::WriteOnly));
      // Each line is valid by itself. Image 5 belongs to the other slice location, where the
      // propagation puts no copies, so the third line finds no ROI to select. This can be known
      // just while the script runs.
      f.write("press forwardButton\nimage 5\nselect 3\n");
    }
    QCOMPARE(testing::errorOf(app_->runScriptFile(stops)),
             std::string("stops.vsc:3: image 5 has no ROI 3 (it has 0 ROIs)"));
    // The copies of the first line stay. Together they are one more step, so the user can undo the
    // part that ran.
    QVERIFY(roiCount(*w->viewer()) > 1);
    QCOMPARE(w->history().stack()->count(), 2);

    // Edits no script line does are written as comments, so that a reader knows the
    // replay differs; the rest of the script still reads.
    const QString path = dir.filePath(QStringLiteral("rec.vsc"));
    w->canvas()->setDisplayedImage(0);
    QCOMPARE(testing::errorOf(app_->startRecording(path)), std::string());
    const Point2D c = roi->centroid();
    drag(w->canvas(), at(w, c.x, c.y), at(w, c.x + 5, c.y));
    keys(w, QKeySequence(QStringLiteral("Ctrl+Z")));
    // One for the drag and one for the undo.
    QCOMPARE(app_->recorderOf(w)->unrecorded(), 2);
    QCOMPARE(testing::errorOf(app_->stopRecording()), std::string());
    const QString text = fileText(path);
    QVERIFY2(text.contains(QStringLiteral("# not recorded (a script cannot do it): Move ROI\n")), qPrintable(text));
    QVERIFY(text.contains(QStringLiteral("# not recorded (a script cannot do it): Undo or redo\n")));
    // The remarks start with #, which the script reader skips, so the file remains a script that
    // can be run.
    QVERIFY(parseScript(text.toStdString(), "rec.vsc").script);
  }

  void informationAndTitleCarryThePatientStudyAndSeriesNumber() {
    // Dates as people read them, in the PACS dialog as in the information.
    QCOMPARE(dicomDate(QStringLiteral("20240105")), QStringLiteral("2024-01-05"));
    QCOMPARE(dicomDate(QStringLiteral("20240101-20240131")), QStringLiteral("2024-01-01 – 2024-01-31"));
    QCOMPARE(dicomDate(QStringLiteral("2024")), QStringLiteral("2024"));
    const QString file = QStringLiteral(VANTREL_PYDICOM_FILES "/MR_small.dcm");
    // What pydicom reads in the same file, written as the panel shows it.
    QProcess py;
    // The expected values come from another DICOM reader working on the same file, so an error in
    // this program's own reading cannot hide. The script prints six lines in the order of `names`
    // below, with "(none)" for what is missing.
    py.start(
        QStringLiteral("/usr/bin/python3"),
        {QStringLiteral("-c"),
         QStringLiteral("import pydicom, sys\n"
                        "d = pydicom.dcmread(sys.argv[1])\n"
                        "date = lambda v: f'{v[:4]}-{v[4:6]}-{v[6:]}' if len(v) == 8 else v\n"
                        "name = ' '.join(p.strip() for p in str(d.get('PatientName') or '').split('^') if p.strip())\n"
                        "values = [name, str(d.get('PatientID') or ''), date(str(d.get('PatientBirthDate') or '')),\n"
                        "          str(d.get('StudyDescription') or ''), date(str(d.get('StudyDate') or '')), "
                        "str(d.get('SeriesNumber') or '')]\n"
                        "print('\\n'.join(v or '(none)' for v in values))\n"),
         file});
    QVERIFY(py.waitForFinished(60000));
    QCOMPARE(py.exitCode(), 0);
    const QStringList expected = QString::fromUtf8(py.readAllStandardOutput()).trimmed().split(QLatin1Char('\n'));
    QCOMPARE(expected.size(), 6);
    // A file without a name or a series number would make this comparison say little, so these two
    // must be present.
    QVERIFY(expected[0] != QStringLiteral("(none)") && expected[5] != QStringLiteral("(none)"));

    ViewerWindow* w = app_->openSeries(file);
    QVERIFY(w);
    std::map<QString, QString> rows;
    for (int r = 0; r < w->infoTable()->rowCount(); ++r)
      rows[w->infoTable()->item(r, 0)->text()] = w->infoTable()->item(r, 1)->text();
    const char* names[] = {"Patient's name",    "Patient ID", "Patient's birth date",
                           "Study description", "Study date", "Series Number"};
    for (int k = 0; k < 6; ++k) QCOMPARE(rows[QString::fromLatin1(names[k])], expected[k]);
    // The title has the series number in front of the image count.
    QVERIFY2(w->windowTitle().contains(QStringLiteral(" — series %1 — 1 image").arg(expected[5])),
             qPrintable(w->windowTitle()));
    // The demo series has none of them.
    ViewerWindow* demo = openDemo();
    // Without a series number the title leaves that part out and shows no empty "series".
    QCOMPARE(demo->windowTitle(), QStringLiteral("Phantom (demo series) — 48 images[*] — vantrel viewer"));
  }

  void screenshot() {
    const QByteArray out = qgetenv("VANTREL_SCREENSHOT");
    // Writes a picture and checks little else, so it is skipped unless the environment names a
    // file for it.
    if (out.isEmpty()) QSKIP("set VANTREL_SCREENSHOT=FILE.png to write the screenshot in docs/viewer.png");
    app_->host().setClock([] { return LocalDateTime{2027, 1, 3, 12, 13}; });  // the same picture every time
    ViewerWindow* w = openDemo();
    w->pluginAction()->trigger();
    // The control window took width of the viewer on the small headless screen: back.
    w->resize(1040, 600);
    w->resizeDocks({w->curvesDock()}, {400}, Qt::Horizontal);
    QCoreApplication::processEvents();
    drawLesionRectangle(w);
    QtWindow* control = app_->controlWindow();
    clickBox(widgetOf<QCheckBox>(control, "useMotionCorrectionCheckBox"));
    clickBox(widgetOf<QCheckBox>(control, "useSobelCheckBox"));
    QTest::mouseClick(buttonWithIdentifier(control, "entireSeries"), Qt::LeftButton);
    w->imageSlider()->setValue(6);
    sendMouse(w->canvas(), QEvent::MouseMove, at(w, 150, 120), Qt::NoButton, Qt::NoButton);
    QCoreApplication::processEvents();
    // Hovering over the seventh point fills the curve's read-out for the picture. The position is
    // empty if the point is not on the plot, and the picture is then taken without it.
    if (auto point = w->curves()->pointPosition(0, 6)) {
      sendMouse(w->curves()->chartView()->viewport(), QEvent::MouseMove, *point, Qt::NoButton, Qt::NoButton);
    }
    control->widget()->resize(330, 600);
    QCoreApplication::processEvents();
    // The chart's old axes go by deferred deletion, which a test's loop does not run.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    const QImage viewer = w->grab().toImage();
    const QImage panel = control->widget()->grab().toImage();
    // Viewer and form side by side with a gap of 12 pixels, as high as the taller of the two. The
    // fill colour shows in the gap and below the shorter one.
    QImage shot(viewer.width() + panel.width() + 12, std::max(viewer.height(), panel.height()), QImage::Format_RGB32);
    shot.fill(QColor(60, 60, 66));
    QPainter p(&shot);
    p.drawImage(0, 0, viewer);
    p.drawImage(viewer.width() + 12, 0, panel);
    // The painter must let go of the image before it is saved; until then painting on it is not
    // finished.
    p.end();
    QVERIFY(shot.save(QString::fromLocal8Bit(out)));
  }

  // Beside docs/viewer.png: the ROI list and the curves dock with three families of one
  // name (a lesion, the artery and background, propagated in one minute).
  void dockScreenshots() {
    const QByteArray out = qgetenv("VANTREL_SCREENSHOT");
    if (out.isEmpty())
      QSKIP("set VANTREL_SCREENSHOT=docs/viewer.png to write viewer-roi-list.png and viewer-curves.png");
    // The named file is used just for its folder: the two pictures are written beside it under
    // names of their own.
    const QDir docs = QFileInfo(QString::fromLocal8Bit(out)).absoluteDir();
    app_->host().setClock([] { return LocalDateTime{2027, 1, 3, 12, 13}; });
    ViewerWindow* w = openDemo();
    QtWindow* control = runPlugin(w);
    w->resize(1180, 660);
    QCoreApplication::processEvents();
    clickBox(widgetOf<QCheckBox>(control, "useMotionCorrectionCheckBox"));
    const Rect2D lesion = phantom_.suggestedOval;
    // Left, top, width and height. The artery's constants give its centre, so 6 is taken off for a
    // region 12 pixels wide around it.
    const QRectF rois[] = {
        {lesion.x - lesion.width / 2, lesion.y - lesion.height / 2, lesion.width, lesion.height},
        {kPhantomArteryX - 6, kPhantomArteryY - 6, 12, 12},
        {60, 190, 26, 18},
    };
    for (std::size_t k = 0; k < 3; ++k) {
      w->toolAction(k == 2 ? RoiTool::Rectangle : RoiTool::Oval)->trigger();
      drag(w->canvas(), at(w, rois[k].left(), rois[k].top()), at(w, rois[k].right(), rois[k].bottom()));
      w->toolAction(RoiTool::Select)->trigger();
      // Pressed once for each ROI while it is the selected one, so that each becomes a family of
      // its own.
      press(control, "entireSeries");
    }
    QCOMPARE(w->curves()->labels(),
             (std::vector<QString>{QStringLiteral("Kesto_270103_1213"), QStringLiteral("Kesto_270103_1213 (2)"),
                                   QStringLiteral("Kesto_270103_1213 (3)")}));
    w->imageSlider()->setValue(6);
    // Set again, as the propagations and the control window may have changed the layout since the
    // first time.
    w->resize(1180, 660);
    w->resizeDocks({w->curvesDock()}, {470}, Qt::Horizontal);
    QCoreApplication::processEvents();
    // A dock behind another tab is not painted, so it is raised first. Deferred deletions are then
    // carried out so that replaced chart parts do not appear in the picture.
    auto shoot = [&](QDockWidget* dock, const char* name) {
      dock->raise();
      QCoreApplication::processEvents();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      QCoreApplication::processEvents();
      QVERIFY(w->grab().toImage().save(docs.filePath(QString::fromLatin1(name))));
    };
    w->roiList()->tree()->topLevelItem(0)->setExpanded(true);
    shoot(w->roiListDock(), "viewer-roi-list.png");
    shoot(w->curvesDock(), "viewer-curves.png");
  }
};

}  // namespace vantrel

// Provides main() with a QApplication and runs the private slots. The class with Q_OBJECT is
// defined in this source file, so its generated code is included below, after the class it refers
// to.
QTEST_MAIN(vantrel::ViewerTest)
#include "viewer_test.moc"
