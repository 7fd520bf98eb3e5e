// The desktop viewer driven as a person drives it: mouse and keys on the image, the
// plug-in's control window clicked, headless on the offscreen platform.

#include <QAbstractButton>
#include <QApplication>
#include <QChartView>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QSlider>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>
#include <clocale>
#include <cmath>
#include <memory>

#include "io/dicom_series.h"
#include "io/dicom_writer.h"
#include "io/phantom.h"
#include "io/roi_document.h"
#include "plugin/GUIcontroller_interface.h"
#include "viewer/curves_panel.h"
#include "viewer/message_box_alerts.h"
#include "viewer/qt_controls.h"
#include "viewer/viewer_app.h"
#include "viewer/viewer_window.h"

namespace vantrel {
namespace {

void sendMouse(QWidget* w, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons,
               Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  QMouseEvent event(type, at, w->mapToGlobal(at), button, buttons, modifiers);
  QCoreApplication::sendEvent(w, &event);
}

// Press, a few moves, release: what a hand does.
void drag(QWidget* w, QPointF from, QPointF to, Qt::MouseButton button = Qt::LeftButton,
          Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  sendMouse(w, QEvent::MouseButtonPress, from, button, button, modifiers);
  for (int k = 1; k <= 8; ++k) {
    sendMouse(w, QEvent::MouseMove, from + (to - from) * (k / 8.0), Qt::NoButton, button, modifiers);
  }
  sendMouse(w, QEvent::MouseButtonRelease, to, button, Qt::NoButton, modifiers);
}

void click(QWidget* w, QPointF at, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
  sendMouse(w, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, modifiers);
  sendMouse(w, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, modifiers);
}

// A click on a check box's indicator: its hit area is the indicator and its caption only.
void clickBox(QCheckBox* box) {
  QVERIFY(box);
  QTest::mouseClick(box, Qt::LeftButton, Qt::NoModifier, QPoint(8, box->height() / 2));
}

// The offscreen platform cannot raise windows or pass size hints; it says so every time.
QtMessageHandler defaultHandler = nullptr;
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg && message.startsWith(QLatin1String("This plugin does not support"))) return;
  defaultHandler(type, context, message);
}

template <typename T>
T* widgetOf(QtWindow* window, const char* name) {
  return window ? window->widget()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
}

QPushButton* buttonWithIdentifier(QtWindow* window, const char* identifier) {
  for (QPushButton* b : window->widget()->findChildren<QPushButton*>()) {
    if (b->property("identifier").toString() == QLatin1String(identifier)) return b;
  }
  return nullptr;
}

QString textOf(QtWindow* window, const char* name) {
  auto* view = widgetOf<QPlainTextEdit>(window, name);
  return view ? view->toPlainText() : QString();
}

}  // namespace

class ViewerTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<RecordingAlerts> alerts_;
  std::unique_ptr<ViewerApp> app_;
  Phantom phantom_ = makePhantom();

  ViewerWindow* openDemo() {
    ViewerWindow* w = app_->openDemo();
    w->resize(1100, 640);
    [&] { QVERIFY(QTest::qWaitForWindowExposed(w)); }();
    return w;
  }
  QPointF at(ViewerWindow* w, double x, double y) { return w->canvas()->toCanvas({x, y}); }
  // A rectangle around the phantom's lesion on image 0, drawn with the mouse.
  RoiPtr drawLesionRectangle(ViewerWindow* w) {
    const Rect2D oval = phantom_.suggestedOval;
    w->toolAction(RoiTool::Rectangle)->trigger();
    drag(w->canvas(), at(w, oval.x - oval.width / 2, oval.y - oval.height / 2),
         at(w, oval.x + oval.width / 2, oval.y + oval.height / 2));
    w->toolAction(RoiTool::Select)->trigger();
    const auto& list = w->viewer()->roiList()[0];
    return list.empty() ? nullptr : list.back();
  }

 private slots:
  void initTestCase() { defaultHandler = qInstallMessageHandler(quietHandler); }
  void init() {
    alerts_ = std::make_unique<RecordingAlerts>();
    app_ = std::make_unique<ViewerApp>(*alerts_);
  }
  void cleanup() {
    app_.reset();
    alerts_.reset();
  }

  void uiFileMatchesThePluginsDescription() {
    QtWindowLoader loader;
    QVERIFY(loader.loadWindow("SomethingElse") == nullptr);
    std::unique_ptr<Window> loaded = loader.loadWindow(kGUIcontrollerInterfaceName);
    auto* window = dynamic_cast<QtWindow*>(loaded.get());
    QVERIFY(window);
    QCOMPARE(window->widget()->windowTitle(), QString::fromUtf8(guiControllerInterface().title.data(),
                                                                guiControllerInterface().title.size()));
    QStringList described;
    for (const ControlDescription& d : guiControllerInterface().controls) {
      const std::string name(d.name);
      described << QString::fromStdString(name);
      Control* control = window->control(name);
      QVERIFY2(control, name.c_str());
      QWidget* widget = window->widget()->findChild<QWidget*>(QString::fromStdString(name));
      bool kind = false;
      switch (d.kind) {
        case ControlKind::TextView: kind = dynamic_cast<TextView*>(control) != nullptr; break;
        case ControlKind::Slider: kind = dynamic_cast<Slider*>(control) != nullptr; break;
        case ControlKind::Label: kind = dynamic_cast<Label*>(control) != nullptr; break;
        case ControlKind::TextField: kind = dynamic_cast<TextField*>(control) != nullptr; break;
        case ControlKind::CheckBox: kind = dynamic_cast<CheckBox*>(control) != nullptr; break;
        case ControlKind::Button: kind = dynamic_cast<Button*>(control) != nullptr; break;
      }
      QVERIFY2(kind, name.c_str());
      const auto identifier = control->identifier();
      QCOMPARE(identifier.value_or(""), std::string(d.identifier));
      QCOMPARE(identifier.has_value(), !d.identifier.empty());
      QString caption;
      if (auto* b = qobject_cast<QAbstractButton*>(widget)) caption = b->text();
      if (auto* l = qobject_cast<QLabel*>(widget)) caption = l->text();
      QCOMPARE(caption, QString::fromUtf8(d.caption.data(), d.caption.size()));
      if (auto* box = dynamic_cast<CheckBox*>(control)) QCOMPARE(box->state(), d.initialState);
    }
    // No identifier in the form that the description does not know.
    for (QWidget* w : window->widget()->findChildren<QWidget*>()) {
      if (w->property("identifier").isValid()) QVERIFY2(described.contains(w->objectName()), qPrintable(w->objectName()));
    }
    QCOMPARE(window->buttons().size(), std::size_t{11});
  }

  void qtControlsActOnlyOnTheUsersAction() {
    QtWindowLoader loader;
    auto loaded = loader.loadWindow(kGUIcontrollerInterfaceName);
    auto* window = dynamic_cast<QtWindow*>(loaded.get());
    int hooks = 0;
    window->setAfterAction([&] { ++hooks; });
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
    slider->setAction([&](Control&) { ++sent; });
    slider->setIntValue(7);
    QCOMPARE(slider->integerValue(), 7L);
    QCOMPARE(widgetOf<QLabel>(window, "stepValueLabel")->text(), QStringLiteral("7"));
    QCOMPARE(sent, 3);

    // Text views: appending adds the text unchanged.
    auto* log = window->find<TextView>("panelText");
    log->setString("");
    log->appendString("a");
    log->appendString("");
    log->appendString("b\n");
    log->scrollToEndOfDocument();
    QCOMPARE(log->string(), std::string("ab\n"));
  }

  void thresholdFieldTakesOnlyNumbersWithAFullStop() {
    // A German locale, whose decimal mark is a comma, must change nothing.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    const std::string before = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    QtWindowLoader loader;
    auto loaded = loader.loadWindow(kGUIcontrollerInterfaceName);
    auto* window = dynamic_cast<QtWindow*>(loaded.get());
    auto* field = window->find<TextField>("thresholdTextField");
    auto* edit = widgetOf<QLineEdit>(window, "thresholdTextField");
    window->show();

    struct Case {
      const char* typed;
      const char* shown;
      float value;
    };
    const Case cases[] = {
        {"12.5", "12.5", 12.5f}, {"1,5x2.5", "152.5", 152.5f}, {"-3.25", "-3.25", -3.25f},
        {"+7", "7", 7.0f},       {"1e3", "13", 13.0f},         {"4.5.6", "4.56", 4.56f},
        {"abc", "", 0.0f},
    };
    for (const Case& c : cases) {
      edit->clear();
      QTest::keyClicks(edit, QString::fromLatin1(c.typed));
      QCOMPARE(edit->text(), QString::fromLatin1(c.shown));
      QCOMPARE(field->floatValue(), c.value);
    }
    field->setFloatValue(45.0f);
    QCOMPARE(edit->text(), QStringLiteral("45"));
    QCOMPARE(field->floatValue(), 45.0f);
    field->setFloatValue(0.1f);
    QCOMPARE(field->floatValue(), 0.1f);

    std::setlocale(LC_ALL, before.c_str());
    QLocale::setDefault(QLocale::c());
  }

  void messageBoxAlertHasTheTitleTheMessageAndOneOkButton() {
    MessageBoxAlerts alerts;
    QString title, text;
    QStringList buttons;
    QTimer::singleShot(0, [&] {
      auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      QVERIFY(box);
      title = box->windowTitle();
      text = box->text();
      for (QAbstractButton* b : box->buttons()) buttons << b->text();
      box->buttons().front()->click();
    });
    alerts.runAlert("No ROI detected", "There are no ROI detected. Analysis is aborted.");
    QCOMPARE(title, QStringLiteral("No ROI detected"));
    QCOMPARE(text, QStringLiteral("There are no ROI detected. Analysis is aborted."));
    QCOMPARE(buttons, QStringList{QStringLiteral("OK")});
  }

  void drawRunForwardWithMotionCorrectionAndMoveByButtons() {
    ViewerWindow* w = openDemo();
    const RoiPtr prime = drawLesionRectangle(w);
    QVERIFY(prime);
    QCOMPARE(w->viewer()->roiList()[0].size(), std::size_t{1});
    QCOMPARE(prime->type(), std::int32_t{kRectangleRoi});
    const Rect2D oval = phantom_.suggestedOval;
    const Rect2D r = prime->rect();
    QVERIFY(std::abs(r.x - (oval.x - oval.width / 2)) < 0.5 && std::abs(r.y - (oval.y - oval.height / 2)) < 0.5);
    QVERIFY(std::abs(r.width - oval.width) < 0.5 && std::abs(r.height - oval.height) < 0.5);
    QVERIFY(w->viewer()->isSelected(prime));
    QCOMPARE(w->curves()->curves().size(), std::size_t{1});

    w->pluginAction()->trigger();
    QtWindow* control = app_->controlWindow();
    QVERIFY(control);
    QWidget* form = control->widget();
    QVERIFY(form->isVisible());
    QVERIFY(form->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    QCOMPARE(form->windowFlags() & Qt::WindowType_Mask, Qt::Tool);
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
    QVERIFY2(alerts_->alerts.empty(), alerts_->alerts.empty() ? "" : alerts_->alerts.front().message.c_str());
    // The log panel is a real text view: the steps' lines are there, 23 of them.
    QCOMPARE(textOf(control, "panelText").count(QStringLiteral("Corresponding offset vector: (")), 23);

    // A copy on every later image of slice A where the phantom's motion puts the lesion;
    // none on slice B.
    const Point2D start = prime->centroid();
    const PhantomTruth& origin = phantom_.truth[0];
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
    QCOMPARE(w->curves()->pointNear(0, w->curves()->timeAxis() ? 12.2 : 4.0), std::optional<std::size_t>{2});

    // Move with the buttons and read the read-out.
    const Rect2D before = prime->rect();
    QTest::mouseClick(buttonWithIdentifier(control, "up"), Qt::LeftButton);
    QCOMPARE(prime->rect().y, before.y - 3);
    QCOMPARE(textOf(control, "roiInfo"), QStringLiteral("offset: (0, -3)"));
    widgetOf<QSlider>(control, "stepSlider")->setValue(5);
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
    drag(canvas, at(w, 240, 240), at(w, 300, 300));
    QCOMPARE(list.size(), std::size_t{2});
    const RoiPtr rect = list[1];
    QCOMPARE(rect->rect().x + rect->rect().width, 256.0);
    QCOMPARE(rect->rect().y + rect->rect().height, 256.0);

    // Click selects, Shift-click adds and removes, a click outside clears.
    w->toolAction(RoiTool::Select)->trigger();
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
    QVERIFY(std::abs(pencil->points()[0]->x() - (x0 + 10)) < 0.01);
    QCOMPARE(w->viewer()->selectedROIs(), std::vector<RoiPtr>{pencil});
    QCOMPARE(w->curves()->curves().front().points.front().valueCount > 0, true);

    // Delete removes the selected ROI only.
    QTest::keyClick(canvas, Qt::Key_Delete);
    QCOMPARE(list.size(), std::size_t{1});
    QCOMPARE(list[0], rect);
    QVERIFY(w->viewer()->selectedROIs().empty());
  }

  void imageNavigationWindowLevelZoomAndStatus() {
    ViewerWindow* w = openDemo();
    ImageCanvas* canvas = w->canvas();
    QCOMPARE(w->imageSlider()->maximum(), 47);
    QVERIFY(w->statusText().startsWith(QStringLiteral("Image 0 of 48")));

    struct Step {
      Qt::Key key;
      int expected;
    };
    for (Step s : {Step{Qt::Key_Right, 1}, Step{Qt::Key_PageDown, 11}, Step{Qt::Key_Up, 10}, Step{Qt::Key_End, 47},
                   Step{Qt::Key_Down, 47}, Step{Qt::Key_PageUp, 37}, Step{Qt::Key_Home, 0}, Step{Qt::Key_Left, 0}}) {
      QTest::keyClick(canvas, s.key);
      QCOMPARE(canvas->displayedImage(), s.expected);
      QCOMPARE(w->viewer()->imageView().curImage(), std::int16_t(s.expected));
      QCOMPARE(w->imageSlider()->value(), s.expected);
    }
    w->imageSlider()->setValue(5);
    QCOMPARE(canvas->displayedImage(), 5);
    QVERIFY(w->statusText().contains(QStringLiteral("Image 5 of 48")));
    QVERIFY(w->statusText().contains(QStringLiteral("time 12.5 s")));

    // The wheel steps through the images; with Ctrl it zooms about the cursor.
    const QPointF centre = at(w, 128, 128);
    QWheelEvent down(centre, canvas->mapToGlobal(centre), {}, {0, -120}, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(canvas, &down);
    QCOMPARE(canvas->displayedImage(), 6);
    const QPointF anchor = at(w, 60, 90);
    QWheelEvent zoomIn(anchor, canvas->mapToGlobal(anchor), {}, {0, 240}, Qt::NoButton, Qt::ControlModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(canvas, &zoomIn);
    QVERIFY(canvas->zoom() > 1.5);
    const QPointF fixed = canvas->toImage(anchor);
    QVERIFY(std::abs(fixed.x() - 60) < 1e-6 && std::abs(fixed.y() - 90) < 1e-6);
    QCOMPARE(canvas->displayedImage(), 6);

    // The pixel under the cursor.
    const SeriesImage& image = *w->viewer()->pixList()[6];
    sendMouse(canvas, QEvent::MouseMove, canvas->toCanvas({70.5, 80.5}), Qt::NoButton, Qt::NoButton);
    const double value = image.fImage()[80 * 256 + 70];
    QVERIFY2(w->statusText().contains(QStringLiteral("pixel (70, 80) = %1").arg(QString::number(value, 'f', 1))),
             qPrintable(w->statusText()));

    // Window and level: from the data at open, changed by a right-drag.
    const double width = canvas->windowWidth(), level = canvas->windowLevel();
    QVERIFY(width > 1);
    drag(canvas, QPointF(200, 200), QPointF(300, 250), Qt::RightButton);
    QVERIFY(canvas->windowWidth() > width);
    QVERIFY(canvas->windowLevel() > level);
    QCOMPARE(w->viewer()->roiList()[6].size(), std::size_t{0});
  }

  void saveLoadRoisAndExportStatistics() {
    QTemporaryDir dir;
    ViewerWindow* w = openDemo();
    drawLesionRectangle(w);
    const QString doc = dir.filePath(QStringLiteral("rois.json"));
    QCOMPARE(w->saveRois(doc), std::nullopt);
    QCOMPARE(w->exportStatistics(dir.filePath(QStringLiteral("stats.csv"))), std::nullopt);
    QFile csv(dir.filePath(QStringLiteral("stats.csv")));
    QVERIFY(csv.open(QIODevice::ReadOnly));
    QCOMPARE(csv.readAll().count('\n'), 2);

    // Loading replaces the ROIs of another viewer by the document's.
    ViewerWindow* other = app_->openDemo();
    other->viewer()->roiList()[3].push_back(ROI::initWithType(kOvalRoi, 1, 1, {}));
    QCOMPARE(other->loadRois(doc), std::nullopt);
    QCOMPARE(roiDocumentFromViewer(*other->viewer()), roiDocumentFromViewer(*w->viewer()));

    // A refused document says why and changes nothing.
    const QString bad = dir.filePath(QStringLiteral("bad.json"));
    QFile file(bad);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"displayedImage": 0, "images": [{"index": 99, "rois": []}]})");
    file.close();
    const auto error = other->loadRois(bad);
    QVERIFY(error && error->rfind("bad.json: ", 0) == 0);
    QCOMPARE(roiDocumentFromViewer(*other->viewer()), roiDocumentFromViewer(*w->viewer()));
    QVERIFY(other->loadRois(dir.filePath(QStringLiteral("missing.json"))).has_value());

    QVERIFY(w->saveRois(dir.filePath(QStringLiteral("no/such/folder/rois.json"))).has_value());

    // The curve as a picture.
    const QString png = dir.filePath(QStringLiteral("curves.png"));
    QCOMPARE(w->curves()->savePng(png), std::nullopt);
    QVERIFY(!QImage(png).isNull());
  }

  void exportResultsAsDicom() {
    QTemporaryDir dir;
    const Phantom small = makePhantom({1, 4});
    const QString series = dir.filePath(QStringLiteral("series")), results = dir.filePath(QStringLiteral("results"));
    const DicomWriteResult source = writeDicomSeries(small.images, series.toStdString());
    QVERIFY(source.error.empty());
    ViewerWindow* w = app_->openSeries(series);
    QVERIFY(w);
    drawLesionRectangle(w);
    QCOMPARE(w->exportResultsAsDicom(results), std::nullopt);
    // Two images of one new series, which the loader reads (in grey).
    const SeriesLoadResult loaded = loadDicomSeries(results.toStdString());
    QCOMPARE(loaded.error, std::string());
    QCOMPARE(loaded.images.size(), std::size_t{2});
    QVERIFY(loaded.series.front().uid != source.seriesUid);
    QCOMPARE(loaded.series.front().description, std::string("vantrel results"));
    // A file in the folder's place: refused, with the reason.
    QFile blocker(dir.filePath(QStringLiteral("blocked")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QVERIFY(w->exportResultsAsDicom(dir.filePath(QStringLiteral("blocked"))).has_value());
    // The demo series is made in memory: its results start a study of their own.
    ViewerWindow* demo = openDemo();
    QCOMPARE(demo->exportResultsAsDicom(dir.filePath(QStringLiteral("demo"))), std::nullopt);
    QCOMPARE(loadDicomSeries(dir.filePath(QStringLiteral("demo")).toStdString()).images.size(), std::size_t{2});
  }

  void openFolderShowsProgressAndCanBeCancelled() {
    QTemporaryDir dir;
    const Phantom small = makePhantom({1, 4});
    QVERIFY(writeDicomSeries(small.images, dir.path().toStdString()).error.empty());

    bool sawProgress = false;
    QTimer watch;
    connect(&watch, &QTimer::timeout, [&] { sawProgress |= QApplication::activeModalWidget() && qobject_cast<QProgressDialog*>(QApplication::activeModalWidget()); });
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

    QVERIFY(app_->openSeries(dir.filePath(QStringLiteral("nothing-here"))) == nullptr);
    QCOMPARE(alerts_->alerts.size(), std::size_t{1});
    QCOMPARE(alerts_->alerts.front().title, std::string("Cannot open the series"));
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
    b->close();
    QVERIFY(form->isVisible());
    QCOMPARE(app_->host().viewers().getDisplayed2DViewers().size(), std::size_t{1});
    a->close();
    QVERIFY(!form->isVisible());
    QVERIFY(app_->host().viewers().getDisplayed2DViewers().empty());
  }

  void runningThePluginTwiceOpensAFreshWindow() {
    ViewerWindow* w = openDemo();
    w->pluginAction()->trigger();
    QPointer<QWidget> first = app_->controlWindow()->widget();
    widgetOf<QSlider>(app_->controlWindow(), "stepSlider")->setValue(9);
    QTest::mouseClick(buttonWithIdentifier(app_->controlWindow(), "forward"), Qt::LeftButton);  // no ROI: an alert
    QCOMPARE(alerts_->alerts.size(), std::size_t{1});
    QCOMPARE(alerts_->alerts.front().title, std::string("No ROI detected"));

    w->pluginAction()->trigger();
    QVERIFY(first.isNull());  // the previous window is gone with its controller
    QtWindow* second = app_->controlWindow();
    QVERIFY(second->widget()->isVisible());
    QCOMPARE(widgetOf<QSlider>(second, "stepSlider")->value(), 3);
    QCOMPARE(textOf(second, "panelText"), QString());
    QCOMPARE(app_->host().notifications().observerCount(), std::size_t{1});
    w->close();
    QVERIFY(!second->widget()->isVisible());
  }

  void screenshot() {
    const QByteArray out = qgetenv("VANTREL_SCREENSHOT");
    if (out.isEmpty()) QSKIP("set VANTREL_SCREENSHOT=FILE.png to write the README's screenshot");
    ViewerWindow* w = openDemo();
    w->resize(1040, 600);
    QCoreApplication::processEvents();
    drawLesionRectangle(w);
    w->pluginAction()->trigger();
    QtWindow* control = app_->controlWindow();
    clickBox(widgetOf<QCheckBox>(control, "useMotionCorrectionCheckBox"));
    clickBox(widgetOf<QCheckBox>(control, "useSobelCheckBox"));
    QTest::mouseClick(buttonWithIdentifier(control, "entireSeries"), Qt::LeftButton);
    w->imageSlider()->setValue(12);
    sendMouse(w->canvas(), QEvent::MouseMove, at(w, 150, 120), Qt::NoButton, Qt::NoButton);
    control->widget()->resize(330, 600);
    QCoreApplication::processEvents();
    const QImage viewer = w->grab().toImage();
    const QImage panel = control->widget()->grab().toImage();
    QImage shot(viewer.width() + panel.width() + 12, std::max(viewer.height(), panel.height()), QImage::Format_RGB32);
    shot.fill(QColor(60, 60, 66));
    QPainter p(&shot);
    p.drawImage(0, 0, viewer);
    p.drawImage(viewer.width() + 12, 0, panel);
    p.end();
    QVERIFY(shot.save(QString::fromLocal8Bit(out)));
  }
};

}  // namespace vantrel

QTEST_MAIN(vantrel::ViewerTest)
#include "viewer_test.moc"
