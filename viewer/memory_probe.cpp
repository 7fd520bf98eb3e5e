// memory_probe SERIES [--every-plane]: the viewer, offscreen, opens SERIES and steps
// through every slice location, then quits; for tests/memory_test.py to measure its peak
// memory. --every-plane opens the series with every plane in memory, as a viewer without
// a plane cache does.

#include <QApplication>
#include <QFile>
#include <cstdio>

#include "dicom/series.h"
#include "host/alerts.h"
#include "viewer/image_canvas.h"
#include "viewer/navigation.h"
#include "viewer/viewer_app.h"
#include "viewer/viewer_window.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  const QStringList args = QApplication::arguments();
  if (args.size() < 2) {
    std::fprintf(stderr, "usage: memory_probe SERIES [--every-plane]\n");
    return 2;
  }
  vantrel::RecordingAlerts alerts;
  vantrel::ViewerApp app(alerts);
  vantrel::ViewerWindow* window = nullptr;
  if (args.contains(QStringLiteral("--every-plane"))) {
    vantrel::SeriesLoadResult loaded = vantrel::loadDicomSeries(QFile::encodeName(args[1]).toStdString());
    if (!loaded.status) return 1;
    auto viewer = std::make_shared<vantrel::ViewerController>(std::move(loaded.images));
    viewer->setDisplayedImage(0);
    vantrel::SeriesFacts facts;
    facts.description = QStringLiteral("series");
    window = app.showViewer(viewer, facts);
  } else {
    window = app.openSeries(args[1]);
  }
  if (!window || !alerts.alerts.empty()) return 1;
  const int slices = vantrel::SliceTimeIndex(*window->viewer()).sliceCount();
  for (int s = 1; s < slices; ++s) {
    window->canvas()->stepSlice(1);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);  // as the event loop does
  }
  std::printf("%s\n", qPrintable(window->statusText()));
  return alerts.alerts.empty() ? 0 : 1;
}
