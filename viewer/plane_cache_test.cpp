// The viewer on a series of many slice locations keeps the planes of a few: stepping
// stays within the budget, every reader of a slice location not in memory gets what a
// fully loaded series gives, and a file gone since the load is told, not a crash.

#include <QCheckBox>
#include <QFile>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>
#include <cstring>
#include <filesystem>
#include <set>

#include "dicom/phantom.h"
#include "dicom/series.h"
#include "dicom/writer.h"
#include "host/alerts.h"
#include "host/limits.h"
#include "host/roi.h"
#include "host/roi_family.h"
#include "results/roi_statistics.h"
#include "viewer/curves_panel.h"
#include "viewer/file_actions.h"
#include "viewer/image_canvas.h"
#include "viewer/plane_cache.h"
#include "viewer/qt_test_support.h"
#include "viewer/viewer_app.h"
#include "viewer/viewer_window.h"

namespace vantrel {

namespace {

constexpr int kSlices = 8;
constexpr int kTimes = 6;

bool samePlane(const SeriesImage& a, const SeriesImage& b) {
  const std::size_t n = static_cast<std::size_t>(a.pwidth()) * static_cast<std::size_t>(a.pheight());
  return a.hasPlane() && b.hasPlane() && a.pwidth() == b.pwidth() && a.pheight() == b.pheight() &&
         std::memcmp(a.fImage(), b.fImage(), n * sizeof(float)) == 0;
}

QPushButton* buttonWithIdentifier(QtWindow* window, const char* identifier) {
  for (QPushButton* b : window->widget()->findChildren<QPushButton*>()) {
    if (b->property("identifier").toString() == QLatin1String(identifier)) return b;
  }
  return nullptr;
}

// An oval around the phantom's lesion on each image of `location`, one family.
void addLesionRois(ViewerController& viewer, double location, const Rect2D& oval) {
  const std::int32_t family = newRoiFamily();
  for (std::size_t k = 0; k < viewer.pixList().size(); ++k) {
    if (viewer.pixList()[k]->sliceLocation() != location) continue;
    RoiPtr roi = roiOnImage(kOvalRoi, *viewer.pixList()[k]);
    roi->setROIRect(oval);
    roi->setName("lesion");
    roi->setFamily(family);
    viewer.roiList()[k].push_back(roi);
  }
}

}  // namespace

class PlaneCacheTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<RecordingAlerts> alerts_;
  std::unique_ptr<ViewerApp> app_;
  QTemporaryDir dir_;  // the series
  QTemporaryDir out_;  // what is exported
  Phantom phantom_ = makePhantom({kSlices, kTimes});
  SeriesLoadResult full_;  // the series with every plane, as a load without a cache gives it

  // The slice locations in the order the series first meets them: the first few are
  // in memory once it is opened, the last not.
  std::vector<double> locations() const {
    std::vector<double> out;
    for (const ImagePtr& image : full_.images) {
      if (std::find(out.begin(), out.end(), image->sliceLocation()) == out.end()) out.push_back(image->sliceLocation());
    }
    return out;
  }
  std::size_t firstImageAt(const ViewerController& viewer, double location) const {
    for (std::size_t k = 0; k < viewer.pixList().size(); ++k)
      if (viewer.pixList()[k]->sliceLocation() == location) return k;
    return viewer.pixList().size();
  }
  ViewerWindow* open() {
    ViewerWindow* w = app_->openSeries(dir_.path());
    if (w) w->resize(1100, 640);
    return w;
  }
  // The loaded series in a window of its own, every plane kept (images made in memory
  // are never let go): what the series gives without a cache.
  ViewerWindow* openFullyLoaded() {
    std::vector<ImagePtr> images;
    for (const ImagePtr& image : full_.images) {
      images.push_back(std::make_shared<SeriesImage>(*image));
      images.back()->info().file.clear();
    }
    auto viewer = std::make_shared<ViewerController>(std::move(images));
    viewer->setDisplayedImage(0);
    SeriesFacts facts;
    facts.description = QStringLiteral("full");
    ViewerWindow* w = app_->showViewer(viewer, facts);
    w->resize(1100, 640);
    return w;
  }

 private slots:
  void initTestCase() {
    testing::quietOffscreenWarnings();
    QVERIFY(writeDicomSeries(phantom_.images, dir_.path().toStdString()).ok());
    full_ = loadDicomSeries(dir_.path().toStdString());
    QVERIFY(full_.status);
    QCOMPARE(locations().size(), std::size_t{kSlices});
  }
  void init() {
    alerts_ = std::make_unique<RecordingAlerts>();
    app_ = std::make_unique<ViewerApp>(*alerts_);
  }
  void cleanup() {
    app_.reset();
    alerts_.reset();
  }

  void steppingKeepsTheBudgetWithThePixelsOfAFullLoad() {
    ViewerWindow* w = open();
    QVERIFY(w);
    const PlaneCache* planes = w->planes();
    QVERIFY(planes);
    QCOMPARE(planes->locationCount(), std::size_t{kSlices});
    QCOMPARE(planes->locationsInMemory(), kViewerKeptSliceLocations);
    QVERIFY2(w->statusText().contains(QStringLiteral("planes: 4 of 8 slice locations in memory")),
             qPrintable(w->statusText()));
    // The window and level of the whole series, as if every plane were there.
    ViewerController whole(full_.images);
    const auto [width, level] = dataWindowLevel(whole);
    QCOMPARE(w->canvas()->windowWidth(), width);
    QCOMPARE(w->canvas()->windowLevel(), level);

    const auto& images = w->viewer()->pixList();
    std::set<double> seen;
    for (const int step : {1, 1, 1, 1, 1, 1, 1, -1, -1, -1, -1, -1, -1, -1}) {
      w->canvas()->stepSlice(step);
      const std::size_t shown = static_cast<std::size_t>(w->canvas()->displayedImage());
      seen.insert(images[shown]->sliceLocation());
      QVERIFY(planes->locationsInMemory() <= kViewerKeptSliceLocations);
      std::size_t withPlanes = 0;
      for (std::size_t k = 0; k < images.size(); ++k) {
        if (images[k]->sliceLocation() == images[shown]->sliceLocation()) QVERIFY(images[k]->hasPlane());
        if (!images[k]->hasPlane()) continue;
        ++withPlanes;
        QVERIFY2(samePlane(*images[k], *full_.images[k]), qPrintable(QString::number(k)));
      }
      QCOMPARE(withPlanes, planes->locationsInMemory() * kTimes);
      QVERIFY2(w->statusText().contains(
                   QStringLiteral("planes: %1 of 8 slice locations in memory").arg(planes->locationsInMemory())),
               qPrintable(w->statusText()));
    }
    QCOMPARE(seen.size(), std::size_t{kSlices});
    QVERIFY(alerts_->alerts.empty());
  }

  void readersOfASliceLocationNotInMemoryMatchAFullLoad() {
    const double last = locations().back();
    ViewerWindow* full = openFullyLoaded();
    ViewerWindow* w = open();
    QVERIFY(w);
    const std::size_t k = firstImageAt(*w->viewer(), last);
    QVERIFY(!w->viewer()->pixList()[k]->hasPlane());

    // Statistics of ROIs at that slice location.
    addLesionRois(*w->viewer(), last, phantom_.suggestedOval);
    ViewerController whole(full_.images);
    addLesionRois(whole, last, phantom_.suggestedOval);
    const QString csv = out_.filePath(QStringLiteral("stats-cached.csv"));
    QVERIFY(w->files().exportStatistics(csv));
    QFile written(csv);
    QVERIFY(written.open(QIODevice::ReadOnly));
    QCOMPARE(written.readAll().toStdString(), formatStatisticsCsv(computeRoiStatistics(whole)));
    written.remove();

    // A motion-corrected propagation from there, shown as a script would show it (the
    // command brings the planes in), against the same on the fully loaded series.
    std::map<ViewerWindow*, std::vector<Rect2D>> copies;
    for (ViewerWindow* window : {full, w}) {
      ViewerController& viewer = *window->viewer();
      for (RoiList& list : viewer.roiList()) list.clear();
      const std::size_t at = firstImageAt(viewer, last);
      RoiPtr roi = roiOnImage(kOvalRoi, *viewer.pixList()[at]);
      roi->setROIRect(phantom_.suggestedOval);
      viewer.roiList()[at].push_back(roi);
      viewer.setDisplayedImage(static_cast<std::int32_t>(at));
      viewer.selectROI(roi, true);
      app_->host().viewers().bringToFront(window->viewer());
      window->pluginAction()->trigger();
      QtWindow* control = app_->controlWindow();
      QVERIFY(control);
      auto* motion = control->widget()->findChild<QCheckBox*>(QStringLiteral("useMotionCorrectionCheckBox"));
      QVERIFY(motion);
      motion->setChecked(true);
      QPushButton* entire = buttonWithIdentifier(control, "entireSeries");
      QVERIFY(entire);
      entire->click();
      for (std::size_t i = 0; i < viewer.pixList().size(); ++i) {
        for (const RoiPtr& r : viewer.roiList()[i]) copies[window].push_back(r->rect());
      }
      // The curves of the shown slice location.
      QVERIFY(!window->curves()->curves().empty());
    }
    QVERIFY(copies[w].size() == std::size_t{kTimes});
    for (std::size_t i = 0; i < copies[w].size(); ++i) {
      QCOMPARE(copies[w][i].x, copies[full][i].x);
      QCOMPARE(copies[w][i].y, copies[full][i].y);
    }
    const auto& a = w->curves()->curves().front().points;
    const auto& b = full->curves()->curves().front().points;
    QCOMPARE(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      QCOMPARE(a[i].mean, b[i].mean);
      QCOMPARE(a[i].sd, b[i].sd);
    }
    QVERIFY(alerts_->alerts.empty());
  }

  void aModifiedPlaneStaysWhenItsSliceLocationIsLeft() {
    ViewerWindow* w = open();
    QVERIFY(w);
    const SeriesImage& image = *w->viewer()->pixList()[0];
    w->pluginAction()->trigger();
    QtWindow* control = app_->controlWindow();
    QVERIFY(control);
    auto* sobel = control->widget()->findChild<QPushButton*>(QStringLiteral("trySobelButton"));
    QVERIFY(sobel);
    sobel->click();
    QVERIFY(!samePlane(image, *full_.images[0]));
    const std::vector<float> modified(image.fImage(), image.fImage() + image.pwidth() * image.pheight());
    // Every other slice location shown, more than the budget: the modified one stays.
    for (int s = 1; s < kSlices; ++s) w->canvas()->stepSlice(1);
    QVERIFY(w->planes()->locationsInMemory() <= kViewerKeptSliceLocations + 1);
    QVERIFY(image.hasPlane());
    QVERIFY(std::equal(modified.begin(), modified.end(), image.fImage()));
    // Undo and redo there, away from it.
    w->undoAction()->trigger();
    QVERIFY(samePlane(image, *full_.images[0]));
    w->redoAction()->trigger();
    QVERIFY(std::equal(modified.begin(), modified.end(), image.fImage()));
  }

  void aFileRemovedAfterTheLoadIsToldAndChangesNothing() {
    const double last = locations().back();
    ViewerWindow* w = open();
    QVERIFY(w);
    std::string gone;
    for (const ImagePtr& image : w->viewer()->pixList()) {
      if (image->sliceLocation() == last && gone.empty()) gone = image->info().file;
    }
    QVERIFY(!gone.empty());
    const std::filesystem::path kept = gone + ".kept";
    std::filesystem::rename(gone, kept);
    const QString name = QString::fromStdString(std::filesystem::path(gone).filename().string());

    // Stepping to it: the image shown stays, the status bar says which file.
    for (int s = 0; s < kSlices; ++s) w->canvas()->stepSlice(1);
    const std::size_t shown = static_cast<std::size_t>(w->canvas()->displayedImage());
    QVERIFY(w->viewer()->pixList()[shown]->sliceLocation() != last);
    QVERIFY(w->viewer()->pixList()[shown]->hasPlane());
    QVERIFY2(w->statusBar()->currentMessage().contains(name), qPrintable(w->statusBar()->currentMessage()));

    // Statistics that read it: refused, naming the file, nothing written.
    addLesionRois(*w->viewer(), last, phantom_.suggestedOval);
    const QString csv = out_.filePath(QStringLiteral("stats-gone.csv"));
    const Status exported = w->files().exportStatistics(csv);
    QVERIFY(!exported);
    QVERIFY2(QString::fromStdString(exported.error().message).contains(name), exported.error().message.c_str());
    QVERIFY(!QFile::exists(csv));

    // A command on it, shown as a script would show it: an alert, and no ROI changes.
    const std::size_t at = firstImageAt(*w->viewer(), last);
    w->viewer()->setDisplayedImage(static_cast<std::int32_t>(at));
    w->viewer()->selectROI(w->viewer()->roiList()[at].front(), true);
    w->pluginAction()->trigger();
    QtWindow* control = app_->controlWindow();
    QVERIFY(control);
    buttonWithIdentifier(control, "entireSeries")->click();
    std::size_t rois = 0;
    for (const RoiList& list : w->viewer()->roiList()) rois += list.size();
    QCOMPARE(rois, std::size_t{kTimes});
    QVERIFY(!alerts_->alerts.empty());
    QVERIFY2(QString::fromStdString(alerts_->alerts.back().message).contains(name),
             alerts_->alerts.back().message.c_str());

    // Back in place, the slice location is read again.
    std::filesystem::rename(kept, gone);
    w->canvas()->setDisplayedImage(static_cast<int>(at));
    QCOMPARE(w->canvas()->displayedImage(), static_cast<int>(at));
    QVERIFY(samePlane(*w->viewer()->pixList()[at], *full_.images[at]));
  }
};

}  // namespace vantrel

QTEST_MAIN(vantrel::PlaneCacheTest)
#include "plane_cache_test.moc"
