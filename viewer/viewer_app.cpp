#include "viewer/viewer_app.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QProgressDialog>
#include <QScreen>
#include <QStatusBar>
#include <climits>
#include <filesystem>

#include "io/dicom_series.h"
#include "io/phantom.h"
#include "viewer/viewer_window.h"

namespace vantrel {

namespace {

// Thrown from the loader's progress callback to stop it when the user cancels.
struct LoadCancelled {};

}  // namespace

ViewerApp::ViewerApp(AlertPresenter& alerts) : host_(alerts), filter_(host_, loader_) {
  filter_.initPlugin();
  // Whatever a command of the control window did, the viewers show it at once.
  loader_.setAfterAction([this] { refreshViewers(); });
}

ViewerApp::~ViewerApp() {
  // The windows go before the plug-in and the host they refer to.
  for (const QPointer<ViewerWindow>& w : windows_) delete w.data();
}

ViewerWindow* ViewerApp::newWindow() {
  auto* window = new ViewerWindow(*this, nullptr, tr("No series"));
  windows_ << window;
  window->show();
  return window;
}

ViewerWindow* ViewerApp::showViewer(ViewerPtr viewer, const QString& title, ViewerWindow* into) {
  ViewerWindow* window = into && !into->viewer() ? into : nullptr;
  if (window) {
    window->setViewer(viewer, title);
  } else {
    window = new ViewerWindow(*this, viewer, title);
    windows_ << window;
    if (into) window->move(into->pos() + QPoint(32, 32));
  }
  host_.viewers().open(viewer);
  window->show();
  window->raise();
  window->activateWindow();
  return window;
}

ViewerWindow* ViewerApp::openDemo(ViewerWindow* into) {
  Phantom phantom = makePhantom();
  auto viewer = std::make_shared<ViewerController>(std::move(phantom.images));
  viewer->setDisplayedImage(0);
  return showViewer(viewer, tr("Phantom (demo series)"), into);
}

ViewerWindow* ViewerApp::openSeries(const QString& path, ViewerWindow* into) {
  lastNotice_.clear();
  QProgressDialog progress(tr("Reading %1…").arg(QFileInfo(path).fileName()), tr("Cancel"), 0, 0, into);
  progress.setWindowTitle(tr("Opening series"));
  progress.setWindowModality(Qt::ApplicationModal);
  progress.setMinimumDuration(0);
  progress.setAutoClose(false);
  progress.setAutoReset(false);
  progress.show();
  QCoreApplication::processEvents();

  std::vector<std::string> skipped;
  SeriesLoadOptions options;
  options.warn = [&](const std::string& message) { skipped.push_back(message); };
  options.progress = [&](std::size_t done, std::size_t total) {
    progress.setMaximum(static_cast<int>(std::min<std::size_t>(total, INT_MAX)));
    progress.setValue(static_cast<int>(std::min<std::size_t>(done, INT_MAX)));
    progress.setLabelText(tr("Decoding image %1 of %2").arg(done).arg(total));
    QCoreApplication::processEvents();
    if (progress.wasCanceled()) throw LoadCancelled{};
  };
  const std::filesystem::path fsPath(QFile::encodeName(path).toStdString());
  SeriesLoadResult result;
  for (;;) {
    try {
      if (progress.wasCanceled()) throw LoadCancelled{};
      result = loadDicomSeries(fsPath, options);
    } catch (const LoadCancelled&) {
      lastNotice_ = tr("Opening %1 was cancelled.").arg(path);
      return nullptr;
    } catch (const std::exception& e) {
      progress.close();
      alert(tr("Cannot open the series"), path + QStringLiteral(": ") + QString::fromUtf8(e.what()));
      return nullptr;
    }
    if (!result.needsSeriesChoice || options.seriesUid) break;
    QStringList items;
    for (const SeriesEntry& s : result.series) {
      items << tr("%1 — %2 (%3 images)")
                   .arg(QString::fromStdString(s.uid.empty() ? std::string("(no UID)") : s.uid),
                        QString::fromStdString(s.description))
                   .arg(s.imageCount);
    }
    bool ok = false;
    const QString chosen = QInputDialog::getItem(into, tr("Choose a series"), tr("The files hold several series:"), items, 0, false, &ok);
    const auto k = items.indexOf(chosen);
    if (!ok || k < 0) {
      lastNotice_ = tr("Opening %1 was cancelled.").arg(path);
      return nullptr;
    }
    options.seriesUid = result.series[static_cast<std::size_t>(k)].uid;
  }
  progress.close();
  if (!result.error.empty()) {
    alert(tr("Cannot open the series"), QString::fromStdString(result.error));
    return nullptr;
  }
  if (result.images.empty()) {
    alert(tr("Cannot open the series"), path + tr(": no DICOM image found"));
    return nullptr;
  }
  if (!skipped.empty()) {
    lastNotice_ = tr("%1 file(s) skipped; the first: %2").arg(skipped.size()).arg(QString::fromStdString(skipped.front()));
  }
  const QString title = tr("%1 (%2 images)").arg(QFileInfo(path).fileName()).arg(result.images.size());
  auto viewer = std::make_shared<ViewerController>(std::move(result.images));
  viewer->setDisplayedImage(0);
  ViewerWindow* window = showViewer(viewer, title, into);
  if (!lastNotice_.isEmpty()) window->statusBar()->showMessage(lastNotice_, 15000);
  return window;
}

void ViewerApp::runPlugin() {
  filter_.filterImage("vantrel");
  QtWindow* control = controlWindow();
  if (!control) return;  // the controller has shown its alert
  // Beside the front-most viewer, on its screen.
  if (ViewerWindow* front = frontWindow()) {
    QWidget* w = control->widget();
    QPoint at = front->frameGeometry().topRight() + QPoint(8, 0);
    if (QScreen* screen = front->screen()) {
      const QRect area = screen->availableGeometry();
      at.setX(std::max(area.left(), std::min(at.x(), area.right() - w->width())));
      at.setY(std::max(area.top(), std::min(at.y(), area.bottom() - w->height())));
    }
    w->move(at);
  }
  refreshViewers();
}

QtWindow* ViewerApp::controlWindow() {
  if (!filter_.myController || !filter_.myController->interfaceLoaded()) return nullptr;
  return dynamic_cast<QtWindow*>(filter_.myController->window());
}

void ViewerApp::refreshViewers() {
  for (ViewerWindow* w : windows()) w->refresh();
}

std::vector<ViewerWindow*> ViewerApp::windows() const {
  std::vector<ViewerWindow*> open;
  for (const QPointer<ViewerWindow>& w : windows_) {
    if (w) open.push_back(w.data());
  }
  return open;
}

ViewerWindow* ViewerApp::frontWindow() {
  const ViewerPtr front = host_.viewers().frontMostDisplayed2DViewer();
  if (!front) return nullptr;
  for (ViewerWindow* w : windows()) {
    if (w->viewer() == front) return w;
  }
  return nullptr;
}

void ViewerApp::alert(const QString& title, const QString& message) {
  host_.alerts().runAlert(title.toStdString(), message.toStdString());
}

}  // namespace vantrel
