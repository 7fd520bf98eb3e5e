#include "viewer/viewer_window.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QSaveFile>
#include <QSlider>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

#include "host/numbers.h"
#include "io/pictures.h"
#include "io/rgb_picture.h"
#include "io/roi_document.h"
#include "io/roi_statistics.h"
#include "viewer/curves_panel.h"
#include "viewer/viewer_app.h"

namespace vantrel {

namespace {

// ROI documents larger than this are refused before reading: far beyond any real one.
constexpr qint64 kMaxDocumentBytes = 512LL << 20;

QString number(double value, int decimals) { return QString::fromStdString(formatFixed(value, decimals)); }

std::optional<std::string> writeFile(const QString& path, const std::string& text) {
  // Written to a temporary file and renamed, so a failure leaves the old file whole.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly)) return (path + QStringLiteral(": cannot write: ") + file.errorString()).toStdString();
  if (file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !file.commit()) {
    return (path + QStringLiteral(": cannot write: ") + file.errorString()).toStdString();
  }
  return std::nullopt;
}

}  // namespace

ViewerWindow::ViewerWindow(ViewerApp& app, ViewerPtr viewer, const QString& title) : app_(app) {
  setAttribute(Qt::WA_DeleteOnClose);
  canvas_ = new ImageCanvas;
  imageSlider_ = new QSlider(Qt::Horizontal);
  imageSlider_->setObjectName(QStringLiteral("imageSlider"));
  imageSlider_->setFocusPolicy(Qt::NoFocus);  // the keys belong to the image
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addWidget(canvas_, 1);
  auto* sliderRow = new QHBoxLayout;
  sliderRow->setContentsMargins(6, 0, 6, 2);
  sliderRow->addWidget(new QLabel(tr("Image")));
  sliderRow->addWidget(imageSlider_, 1);
  layout->addLayout(sliderRow);
  setCentralWidget(central);

  status_ = new QLabel;
  status_->setObjectName(QStringLiteral("statusLine"));
  statusBar()->addWidget(status_, 1);

  curves_ = new CurvesPanel;
  curvesDock_ = new QDockWidget(tr("Intensity curves"), this);
  curvesDock_->setObjectName(QStringLiteral("curvesDock"));
  curvesDock_->setWidget(curves_);
  addDockWidget(Qt::RightDockWidgetArea, curvesDock_);

  buildMenus();

  connect(imageSlider_, &QSlider::valueChanged, canvas_, &ImageCanvas::setDisplayedImage);
  connect(canvas_, &ImageCanvas::imageChanged, this, [this] {
    syncSlider();
    updateStatus();
    // The curves follow the displayed slice location.
    if (!viewer_) return;
    const auto& images = viewer_->pixList();
    const int k = canvas_->displayedImage();
    if (k >= 0 && static_cast<std::size_t>(k) < images.size() && images[k] && images[k]->sliceLocation() != curvesSlice_) {
      curvesSlice_ = images[k]->sliceLocation();
      curves_->refresh(viewer_.get());
    }
  });
  connect(canvas_, &ImageCanvas::cursorMoved, this, [this](bool inside, int column, int row, double value) {
    cursorInside_ = inside;
    cursorColumn_ = column;
    cursorRow_ = row;
    cursorValue_ = value;
    updateStatus();
  });
  connect(canvas_, &ImageCanvas::roisEdited, this, [this] { curves_->refresh(viewer_.get()); });
  connect(canvas_, &ImageCanvas::activated, this, [this] { makeFront(); });

  resize(1180, 720);
  setViewer(std::move(viewer), title);
}

ViewerWindow::~ViewerWindow() {
  // The canvas lets go of the viewer's display hook before it goes.
  canvas_->setViewer(nullptr);
}

void ViewerWindow::setViewer(ViewerPtr viewer, const QString& title) {
  viewer_ = std::move(viewer);
  canvas_->setViewer(viewer_);
  setWindowTitle(title + QStringLiteral(" — vantrel viewer"));
  curvesSlice_ = 0.0;
  if (viewer_ && !viewer_->pixList().empty()) {
    const int k = canvas_->displayedImage();
    if (k >= 0 && static_cast<std::size_t>(k) < viewer_->pixList().size()) curvesSlice_ = viewer_->pixList()[k]->sliceLocation();
  }
  updateEnabled();
  refresh();
  canvas_->setFocus();
}

void ViewerWindow::buildMenus() {
  QMenu* file = menuBar()->addMenu(tr("&File"));
  QAction* openFolder = file->addAction(tr("Open &folder…"), this, [this] {
    const QString dir = QFileDialog::getExistingDirectory(this, tr("Open a DICOM folder"));
    if (!dir.isEmpty()) app_.openSeries(dir, this);
  });
  openFolder->setShortcut(QKeySequence::Open);
  QAction* openFile = file->addAction(tr("Open f&ile…"), this, [this] {
    const QString path = QFileDialog::getOpenFileName(this, tr("Open a DICOM file"));
    if (!path.isEmpty()) app_.openSeries(path, this);
  });
  openFile->setShortcut(QKeySequence(tr("Ctrl+Shift+O")));
  file->addAction(tr("Open &demo series"), this, [this] { app_.openDemo(this); })->setShortcut(QKeySequence(tr("Ctrl+D")));
  file->addSeparator();
  viewerActions_ << file->addAction(tr("&Load ROIs…"), this, [this] {
    const QString path = QFileDialog::getOpenFileName(this, tr("Load ROIs"), QString(), tr("ROI documents (*.json);;All files (*)"));
    if (!path.isEmpty()) reportError(tr("Cannot load ROIs"), loadRois(path));
  });
  viewerActions_ << file->addAction(tr("&Save ROIs…"), this, [this] {
    const QString path = QFileDialog::getSaveFileName(this, tr("Save ROIs"), QStringLiteral("rois.json"), tr("ROI documents (*.json)"));
    if (!path.isEmpty()) reportError(tr("Cannot save ROIs"), saveRois(path));
  });
  viewerActions_.back()->setShortcut(QKeySequence::Save);
  viewerActions_ << file->addAction(tr("&Export statistics…"), this, [this] {
    const QString path = QFileDialog::getSaveFileName(this, tr("Export statistics"), QStringLiteral("stats.csv"), tr("CSV tables (*.csv)"));
    if (!path.isEmpty()) reportError(tr("Cannot export statistics"), exportStatistics(path));
  });
  viewerActions_ << file->addAction(tr("Export results as &DICOM…"), this, [this] {
    const QString folder = QFileDialog::getExistingDirectory(this, tr("Export results as DICOM"));
    if (!folder.isEmpty()) reportError(tr("Cannot export the results"), exportResultsAsDicom(folder));
  });
  file->addSeparator();
  file->addAction(tr("&Close"), this, &QWidget::close)->setShortcut(QKeySequence::Close);
  file->addAction(tr("&Quit"), qApp, &QApplication::closeAllWindows)->setShortcut(QKeySequence::Quit);

  QMenu* view = menuBar()->addMenu(tr("&View"));
  viewerActions_ << view->addAction(tr("Reset &window and level"), this, [this] { canvas_->resetWindowLevel(); });
  viewerActions_ << view->addAction(tr("Zoom to &fit"), this, [this] { canvas_->fitToWindow(); });
  view->addAction(curvesDock_->toggleViewAction());

  QMenu* toolsMenu = menuBar()->addMenu(tr("&Tools"));
  auto* toolbar = addToolBar(tr("Tools"));
  toolbar->setObjectName(QStringLiteral("toolsToolBar"));
  toolbar->setMovable(false);
  tools_ = new QActionGroup(this);
  const std::pair<RoiTool, QString> tools[] = {{RoiTool::Select, tr("Select")},
                                               {RoiTool::Rectangle, tr("Rectangle")},
                                               {RoiTool::Oval, tr("Oval")},
                                               {RoiTool::Pencil, tr("Pencil")}};
  const char* keys[] = {"S", "R", "O", "P"};
  for (std::size_t k = 0; k < 4; ++k) {
    QAction* action = toolsMenu->addAction(tools[k].second);
    action->setCheckable(true);
    action->setChecked(k == 0);
    action->setShortcut(QKeySequence(QString::fromLatin1(keys[k])));
    action->setData(static_cast<int>(tools[k].first));
    tools_->addAction(action);
    toolbar->addAction(action);
    const RoiTool tool = tools[k].first;
    connect(action, &QAction::triggered, this, [this, tool] { canvas_->setTool(tool); });
  }
  toolsMenu->addSeparator();
  viewerActions_ << toolsMenu->addAction(tr("Delete selected ROIs"), this, [this] { canvas_->deleteSelected(); });

  QMenu* plugins = menuBar()->addMenu(tr("&Plugins"));
  pluginAction_ = plugins->addAction(tr("vantrel — propagate ROIs"), this, [this] {
    makeFront();
    app_.runPlugin();
  });
  pluginAction_->setObjectName(QStringLiteral("runPluginAction"));
  pluginAction_->setShortcut(QKeySequence(tr("Ctrl+P")));
  toolbar->addSeparator();
  toolbar->addAction(pluginAction_);
  viewerActions_ << pluginAction_;
}

QAction* ViewerWindow::toolAction(RoiTool tool) const {
  for (QAction* action : tools_->actions()) {
    if (action->data().toInt() == static_cast<int>(tool)) return action;
  }
  return nullptr;
}

void ViewerWindow::updateEnabled() {
  for (QAction* action : viewerActions_) action->setEnabled(viewer_ != nullptr);
  imageSlider_->setEnabled(viewer_ != nullptr);
}

void ViewerWindow::syncSlider() {
  const QSignalBlocker block(imageSlider_);
  imageSlider_->setRange(0, std::max(0, canvas_->imageCount() - 1));
  imageSlider_->setValue(canvas_->displayedImage());
}

QString ViewerWindow::statusText() const { return status_->text(); }

void ViewerWindow::updateStatus() {
  if (!viewer_ || viewer_->pixList().empty()) {
    status_->setText(viewer_ ? tr("No image") : tr("No series open"));
    return;
  }
  const int k = canvas_->displayedImage();
  const ImagePtr& shown = viewer_->pixList()[static_cast<std::size_t>(std::max(k, 0))];
  if (!shown) {
    status_->setText(tr("No image"));
    return;
  }
  const SeriesImage& image = *shown;
  QString text = tr("Image %1 of %2   slice location %3 mm   time %4 s")
                     .arg(k)
                     .arg(canvas_->imageCount())
                     .arg(number(image.sliceLocation(), 2), number(image.info().acquisitionTime, 1));
  if (cursorInside_) {
    text += tr("   pixel (%1, %2) = %3").arg(cursorColumn_).arg(cursorRow_).arg(number(cursorValue_, 1));
  }
  status_->setText(text);
}

void ViewerWindow::refresh() {
  canvas_->refresh();
  syncSlider();
  updateStatus();
  curves_->refresh(viewer_.get());
}

void ViewerWindow::reportError(const QString& title, const std::optional<std::string>& error) {
  if (error) app_.alert(title, QString::fromStdString(*error));
}

void ViewerWindow::makeFront() {
  if (viewer_) app_.host().viewers().bringToFront(viewer_);
}

std::optional<std::string> ViewerWindow::saveRois(const QString& path) {
  if (!viewer_) return "No series is open.";
  return writeFile(path, writeRoiDocument(*viewer_));
}

std::optional<std::string> ViewerWindow::exportStatistics(const QString& path) {
  if (!viewer_) return "No series is open.";
  return writeFile(path, formatStatisticsCsv(computeRoiStatistics(*viewer_)));
}

std::optional<std::string> ViewerWindow::exportResultsAsDicom(const QString& folder) {
  if (!viewer_ || viewer_->pixList().empty()) return "No series is open.";
  const QImage overlay = renderOverlay(*viewer_), curves = renderCurves(*viewer_);
  if (overlay.isNull() || curves.isNull()) return "The pictures cannot be drawn.";
  const auto& images = viewer_->pixList();
  const auto shown = static_cast<std::size_t>(
      std::clamp<std::int64_t>(viewer_->imageView().curImage(), 0, static_cast<std::int64_t>(images.size()) - 1));
  const SecondaryCaptureResult written =
      writeSecondaryCaptures({rgbPictureOf(overlay, "overlay", kOverlayDescription),
                              rgbPictureOf(curves, "curves", kCurvesDescription)},
                             images[shown]->info().file, folder.toStdString(), images[shown]->info().frame);
  if (!written.error.empty()) return written.error;
  return std::nullopt;
}

std::optional<std::string> ViewerWindow::loadRois(const QString& path) {
  if (!viewer_) return "No series is open.";
  const std::string name = QFileInfo(path).fileName().toStdString();
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return name + ": cannot read: " + file.errorString().toStdString();
  if (file.size() > kMaxDocumentBytes) return name + ": the file is larger than 512 MiB";
  const QByteArray bytes = file.readAll();
  const RoiDocumentRead read =
      readRoiDocument(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())),
                      static_cast<std::int32_t>(std::min<std::size_t>(viewer_->pixList().size(), INT32_MAX)), name);
  if (!read.document) return read.error;
  // Tried on a scratch viewer first, so that a refusal leaves the ROIs as they were.
  ViewerController scratch(viewer_->pixList());
  if (auto error = applyRoiDocument(*read.document, scratch)) return *error;
  viewer_->roiDeleteAll();
  applyRoiDocument(*read.document, *viewer_);
  refresh();
  return std::nullopt;
}

void ViewerWindow::closeEvent(QCloseEvent* event) {
  if (ViewerPtr closing = std::move(viewer_)) {
    canvas_->setViewer(nullptr);
    app_.host().viewers().close(closing);  // posts "CloseViewerNotification"
  }
  event->accept();
}

void ViewerWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) makeFront();
  QMainWindow::changeEvent(event);
}

}  // namespace vantrel
