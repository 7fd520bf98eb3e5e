// Tools > Kinetic model on the demo series: the fit per curve against the phantom's own
// Tofts parameters, the map overlay as an undoable step that leaves the image data alone.

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileInfo>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTableWidget>
#include <QUndoStack>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <numeric>

#include "dicom/phantom.h"
#include "host/alerts.h"
#include "host/roi.h"
#include "host/roi_family.h"
#include "tests/fixtures.h"
#include "viewer/curves_panel.h"
#include "viewer/edit_history.h"
#include "viewer/image_canvas.h"
#include "viewer/kinetic_model_dialog.h"
#include "viewer/qt_test_support.h"
#include "viewer/viewer_app.h"
#include "viewer/viewer_window.h"

namespace vantrel {

namespace {}  // namespace

class KineticModelTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<RecordingAlerts> alerts_;
  std::unique_ptr<ViewerApp> app_;
  Phantom phantom_ = makePhantom();

  // The demo, with a lesion core and the artery on every image of slice A where the
  // phantom's motion puts them (as motion-corrected copies would lie).
  // `lesion` and `artery` name them; `background` adds a third family of that name, in
  // the tissue apart from both, when it is given.
  ViewerWindow* demoWithRois(const char* lesion = "lesion", const char* artery = "artery",
                             const char* background = nullptr) {
    ViewerWindow* w = app_->openDemo();
    w->resize(1280, 720);
    // One family each, as a propagation's copies are.
    const std::int32_t families[] = {newRoiFamily(), newRoiFamily(), newRoiFamily()};
    for (std::size_t k = 0; k < phantom_.truth.size(); ++k) {
      const PhantomTruth& t = phantom_.truth[k];
      if (t.slice != 0) continue;
      const Point2D tissue{t.arteryCentre.x + 60, t.arteryCentre.y + 40};
      const std::tuple<const char*, Point2D, double> rois[] = {
          {lesion, t.lesionCentre, 12.0}, {artery, t.arteryCentre, 8.0}, {background, tissue, 10.0}};
      for (std::size_t f = 0; f < 3; ++f) {
        const auto& [name, centre, size] = rois[f];
        if (!name) continue;
        RoiPtr roi = roiOnImage(kOvalRoi, *w->viewer()->pixList()[k]);
        roi->setROIRect({centre.x, centre.y, size, size});
        roi->setName(name);
        roi->setFamily(families[f]);
        w->viewer()->roiList()[k].push_back(roi);
      }
    }
    w->refresh();
    return w;
  }

  KineticModelDialog* openDialog(ViewerWindow* w) {
    auto* action = w->findChild<QAction*>(QStringLiteral("kineticModelAction"));
    if (!action) return nullptr;
    action->trigger();
    return w->findChild<KineticModelDialog*>();
  }

  static double checksum(const ViewerController& viewer) {
    double sum = 0.0;
    for (const ImagePtr& image : viewer.pixList())
      sum = std::accumulate(image->fImage(), image->fImage() + image->pwidth() * image->pheight(), sum);
    return sum;
  }

 private slots:
  void initTestCase() { testing::quietOffscreenWarnings(); }
  void init() {
    alerts_ = std::make_unique<RecordingAlerts>();
    app_ = std::make_unique<ViewerApp>(*alerts_);
  }
  void cleanup() {
    app_.reset();
    alerts_.reset();
  }

  void fitsTheLesionAgainstTheArteryAndShowsItsMapUndoably() {
    ViewerWindow* w = demoWithRois();
    KineticModelDialog* dialog = openDialog(w);
    QVERIFY(dialog);
    QVERIFY(dialog->isVisible());
    // Wholly on the screen though the window is larger than it, with room for its table.
    const QRect area = dialog->screen()->availableGeometry();
    QVERIFY2(area.contains(dialog->frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4")
                                                                    .arg(dialog->frameGeometry().x())
                                                                    .arg(dialog->frameGeometry().y())
                                                                    .arg(dialog->frameGeometry().width())
                                                                    .arg(dialog->frameGeometry().height())));
    QVERIFY(dialog->width() >= std::min(900, area.width() * 7 / 10));
    const int artery = dialog->aifBox()->findText(QStringLiteral("ROI: artery"));
    QVERIFY(artery >= 2);
    dialog->aifBox()->setCurrentIndex(artery);
    QVERIFY(dialog->aifT10Box()->isEnabled());
    dialog->t10Box()->setValue(kPhantomLesionT10);
    dialog->aifT10Box()->setValue(kPhantomBloodT10);
    dialog->relaxivityBox()->setCurrentIndex(dialog->relaxivityBox()->findText(QStringLiteral("gadoterate")));
    QVERIFY(!dialog->r1Box()->isEnabled());
    dialog->baselineBox()->setValue(kPhantomBolusImage);
    dialog->mapsBox()->setChecked(true);
    const double before = checksum(*w->viewer());
    const int steps = w->history().stack()->count();
    QTest::mouseClick(dialog->fitButton(), Qt::LeftButton);
    QCOMPARE(alerts_->alerts.size(), std::size_t{0});

    QCOMPARE(dialog->table()->rowCount(), 1);
    QCOMPARE(dialog->table()->item(0, 0)->text(), QStringLiteral("lesion"));
    const PhantomKinetics truth = phantomKinetics(0);
    QVERIFY(std::fabs(dialog->table()->item(0, 2)->text().toDouble() - truth.ktransPerMin) <=
            0.005 + 0.1 * truth.ktransPerMin);
    QVERIFY(std::fabs(dialog->table()->item(0, 3)->text().toDouble() - truth.ve) <= 0.05);
    QCOMPARE(dialog->table()->item(0, 4)->text(), QStringLiteral("–"));  // tofts has no vp
    QVERIFY(!dialog->picture()->pixmap().isNull());

    // The map is shown over slice A, one undoable step; the images are as loaded.
    QVERIFY(dialog->overlay());
    QCOMPARE(dialog->overlay()->key, QStringLiteral("Ktrans_per_min"));
    QCOMPARE(w->history().stack()->count(), steps + 1);
    const PhantomTruth& t = phantom_.truth[0];
    const float centre =
        dialog->overlay()
            ->values[static_cast<std::size_t>(t.lesionCentre.y) * 256 + static_cast<std::size_t>(t.lesionCentre.x)];
    QVERIFY(std::fabs(centre - truth.ktransPerMin) <= 0.005 + 0.1 * truth.ktransPerMin);
    QVERIFY(std::isnan(dialog->overlay()->values[0]));
    const QImage shown = w->canvas()->grab().toImage();
    const QPointF at = w->canvas()->toCanvas({t.lesionCentre.x + 0.5, t.lesionCentre.y + 0.5});
    const QColor pixel = shown.pixelColor(at.toPoint() * shown.devicePixelRatio());
    QVERIFY2(pixel.red() != pixel.green() || pixel.green() != pixel.blue(), "the lesion is drawn in colour");

    // On a later time point the map follows the lesion: 4 px below its centre there lies 10 px
    // from where it was on image 0.
    const std::size_t later = 6;  // slice A, time point 3
    const PhantomTruth& moved = phantom_.truth[later];
    QVERIFY(std::hypot(moved.lesionCentre.x - t.lesionCentre.x, moved.lesionCentre.y + 4 - t.lesionCentre.y) > 9);
    w->canvas()->setDisplayedImage(static_cast<int>(later));
    const QImage there = w->canvas()->grab().toImage();
    const QPointF below = w->canvas()->toCanvas({moved.lesionCentre.x + 0.5, moved.lesionCentre.y + 4.5});
    const QColor followed = there.pixelColor(below.toPoint() * there.devicePixelRatio());
    QVERIFY2(followed.red() != followed.green() || followed.green() != followed.blue(),
             "the map moved with the lesion");
    w->canvas()->setDisplayedImage(0);

    dialog->mapChoice()->setCurrentIndex(dialog->mapChoice()->findText(QStringLiteral("ve")));
    QCOMPARE(dialog->overlay()->key, QStringLiteral("ve"));
    w->history().stack()->undo();
    QCOMPARE(dialog->overlay()->key, QStringLiteral("Ktrans_per_min"));
    w->history().stack()->undo();
    QVERIFY(!dialog->overlay());
    QCOMPARE(dialog->mapChoice()->currentText(), QStringLiteral("None"));
    w->history().stack()->redo();
    QCOMPARE(dialog->overlay()->key, QStringLiteral("Ktrans_per_min"));
    QCOMPARE(checksum(*w->viewer()), before);
  }

  void anArteryThatSharesItsNameIsPickedByItsFamily() {
    // Propagated in one minute, the lesion, the artery and a background ROI share a name.
    const char* name = "Kesto_270103_1213";
    ViewerWindow* w = demoWithRois(name, name, name);
    KineticModelDialog* dialog = openDialog(w);
    QVERIFY(dialog);
    // Each family is offered as the curves name it.
    QStringList offered;
    for (int k = 2; k < dialog->aifBox()->count(); ++k) offered << dialog->aifBox()->itemText(k);
    QCOMPARE(offered,
             (QStringList{QStringLiteral("ROI: Kesto_270103_1213"), QStringLiteral("ROI: Kesto_270103_1213 (2)"),
                          QStringLiteral("ROI: Kesto_270103_1213 (3)")}));
    QCOMPARE(w->curves()->labels()[1], QStringLiteral("Kesto_270103_1213 (2)"));
    dialog->aifBox()->setCurrentIndex(3);
    dialog->t10Box()->setValue(kPhantomLesionT10);
    dialog->aifT10Box()->setValue(kPhantomBloodT10);
    dialog->relaxivityBox()->setCurrentIndex(dialog->relaxivityBox()->findText(QStringLiteral("gadoterate")));
    dialog->baselineBox()->setValue(kPhantomBolusImage);
    dialog->mapsBox()->setChecked(true);
    QCOMPARE(testing::errorOf(dialog->fit()), std::string());

    // The lesion and the background, told apart as in the curves; the lesion fitted against
    // the artery alone.
    QCOMPARE(dialog->table()->rowCount(), 2);
    QCOMPARE(dialog->table()->item(0, 0)->text(), QStringLiteral("Kesto_270103_1213"));
    QCOMPARE(dialog->table()->item(1, 0)->text(), QStringLiteral("Kesto_270103_1213 (3)"));
    const PhantomKinetics truth = phantomKinetics(0);
    QVERIFY(std::fabs(dialog->table()->item(0, 2)->text().toDouble() - truth.ktransPerMin) <=
            0.005 + 0.1 * truth.ktransPerMin);

    // The map follows the fitted families' own copies, not every ROI of their name.
    QVERIFY(dialog->overlay());
    QCOMPARE(dialog->overlay()->families.size(), std::size_t{2});
    QVERIFY(std::find(dialog->overlay()->families.begin(), dialog->overlay()->families.end(),
                      w->families().familyOf(w->viewer()->roiList()[0][1])) == dialog->overlay()->families.end());
  }

  // docs/viewer-kinetic-model.png, beside docs/viewer.png: the window's fit of the demo and
  // its Ktrans map over a later time point.
  void screenshot() {
    const QByteArray out = qgetenv("VANTREL_SCREENSHOT");
    if (out.isEmpty()) QSKIP("set VANTREL_SCREENSHOT=docs/viewer.png to write viewer-kinetic-model.png beside it");
    ViewerWindow* w = demoWithRois();
    w->resize(1040, 600);
    KineticModelDialog* dialog = openDialog(w);
    QVERIFY(dialog);
    dialog->resize(880, 600);
    dialog->aifBox()->setCurrentIndex(dialog->aifBox()->findText(QStringLiteral("ROI: artery")));
    dialog->t10Box()->setValue(kPhantomLesionT10);
    dialog->aifT10Box()->setValue(kPhantomBloodT10);
    dialog->relaxivityBox()->setCurrentIndex(dialog->relaxivityBox()->findText(QStringLiteral("gadoterate")));
    dialog->baselineBox()->setValue(kPhantomBolusImage);
    dialog->mapsBox()->setChecked(true);
    QCoreApplication::processEvents();
    QCOMPARE(testing::errorOf(dialog->fit()), std::string());
    w->canvas()->setDisplayedImage(12);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    const QImage viewer = w->grab().toImage(), window = dialog->grab().toImage();
    QImage shot(viewer.width() + window.width() + 12, std::max(viewer.height(), window.height()), QImage::Format_RGB32);
    shot.fill(QColor(60, 60, 66));
    QPainter p(&shot);
    p.drawImage(0, 0, viewer);
    p.drawImage(viewer.width() + 12, 0, window);
    p.end();
    QVERIFY(shot.save(
        QFileInfo(QString::fromLocal8Bit(out)).absoluteDir().filePath(QStringLiteral("viewer-kinetic-model.png"))));
  }

  void refusesWhatTheCommandRefuses() {
    ViewerWindow* w = demoWithRois();
    // Only the artery is left: there is nothing to fit against it.
    for (RoiList& list : w->viewer()->roiList())
      std::erase_if(list, [](const RoiPtr& roi) { return roi->name() == "lesion"; });
    KineticModelDialog* dialog = openDialog(w);
    QVERIFY(dialog);
    dialog->aifBox()->setCurrentIndex(dialog->aifBox()->findText(QStringLiteral("ROI: artery")));
    const Status fitted = dialog->fit();
    QVERIFY(!fitted);
    QVERIFY2(fitted.error().message.find("besides the AIF") != std::string::npos, fitted.error().message.c_str());
    QVERIFY(!dialog->overlay());
    QCOMPARE(dialog->table()->rowCount(), 0);
  }
};

}  // namespace vantrel

QTEST_MAIN(vantrel::KineticModelTest)
#include "kinetic_model_test.moc"
