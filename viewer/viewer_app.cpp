#include "viewer/viewer_app.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QProgressDialog>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QStatusBar>
#include <QStyleFactory>
#include <QWindow>
#include <climits>
#include <filesystem>

#include "analysis/roi_geometry.h"
#include "base/input_file.h"
#include "dicom/phantom.h"
#include "dicom/series.h"
#include "host/numbers.h"
#include "script/script.h"
#include "viewer/script_recorder.h"
#include "viewer/viewer_window.h"

namespace vantrel {

namespace {

// Thrown from the loader's progress callback to stop it when the user cancels.
struct LoadCancelled {};

// A window's frame around its contents, as the window manager draws it.
std::optional<QMargins> knownFrame(const QWidget* w) {
  const QMargins m(w->geometry().left() - w->frameGeometry().left(), w->geometry().top() - w->frameGeometry().top(),
                   w->frameGeometry().right() - w->geometry().right(),
                   w->frameGeometry().bottom() - w->geometry().bottom());
  if (m.top() > 0) return m;
  return std::nullopt;
}

// Before the window manager has framed a window: the frame of `like`, framed by the same
// manager, else a title bar's worth, so that the title bar cannot be put off the screen.
QMargins frameOf(const QWidget* w, const QWidget* like = nullptr);

// Where a window not yet framed goes when its frame is to be at a place: on X11 a window
// already made (shown once) but not framed has its contents placed there and the frame
// drawn around them, so they go a frame lower. One not made yet is placed by its frame.
QPoint unframedOffset(const QWidget* w, const QMargins& frame) {
  if (knownFrame(w) || !w->testAttribute(Qt::WA_WState_Created) ||
      QGuiApplication::platformName() != QLatin1String("xcb"))
    return {};
  return {frame.left(), frame.top()};
}

QMargins frameOf(const QWidget* w, const QWidget* like) {
  if (auto known = knownFrame(w)) return *known;
  if (like)
    if (auto known = knownFrame(like)) return *known;
  const int title = w->fontMetrics().height() + 8;
  return QMargins(4, title, 4, 4);
}

}  // namespace

void applyDarkTheme() {
  QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
  QPalette p;
  const QColor window(45, 45, 50), base(30, 30, 34), text(225, 225, 228), dim(130, 130, 136);
  p.setColor(QPalette::Window, window);
  p.setColor(QPalette::WindowText, text);
  p.setColor(QPalette::Base, base);
  p.setColor(QPalette::AlternateBase, window);
  p.setColor(QPalette::ToolTipBase, QColor(60, 60, 66));
  p.setColor(QPalette::ToolTipText, text);
  p.setColor(QPalette::PlaceholderText, dim);
  p.setColor(QPalette::Text, text);
  p.setColor(QPalette::Button, window);
  p.setColor(QPalette::ButtonText, text);
  p.setColor(QPalette::BrightText, QColor(255, 90, 90));
  p.setColor(QPalette::Highlight, QColor(42, 130, 218));
  p.setColor(QPalette::HighlightedText, Qt::white);
  p.setColor(QPalette::Link, QColor(90, 170, 255));
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
    p.setColor(QPalette::Disabled, role, dim);
  QApplication::setPalette(p);
}

ViewerApp::ViewerApp(AlertPresenter& alerts) : host_(alerts), filter_(host_, loader_) {
  applyDarkTheme();
  filter_.initPlugin();
  // Each command of the control window is one undoable step of the viewer it acts on,
  // and the viewers show what it did at once.
  loader_.setBeforeAction([this](Control& sender) { return beforeCommand(sender); });
  loader_.setAfterAction([this](Control& sender) { afterCommand(sender); });
}

namespace {

// The name of the step a control window command makes, as Edit > Undo shows it.
QString commandName(Control& sender) {
  const auto id = sender.identifier().value_or("");
  if (id == "forward") return QObject::tr("Propagate forward");
  if (id == "backward") return QObject::tr("Propagate backward");
  if (id == "entireSeries") return QObject::tr("Propagate through the series");
  if (id == "up" || id == "down" || id == "left" || id == "right")
    return QObject::tr("Move ROI %1").arg(QString::fromStdString(id));
  if (auto* button = dynamic_cast<QtButton*>(&sender); button && button->widget()) return button->widget()->text();
  return QObject::tr("Plug-in command");
}

bool isPropagation(Control& sender) {
  // The identifier is optional, and an empty optional compares unequal to each of these names, so
  // a control without one is no propagation.
  const auto id = sender.identifier();
  return id == "forward" || id == "backward" || id == "entireSeries";
}

}  // namespace

bool ViewerApp::beforeCommand(Control& sender) {
  // A propagation with a manual threshold that is not a number does not run.
  if (QtWindow* control = controlWindow(); control && isPropagation(sender)) {
    if (auto* field = control->find<QtTextField>("thresholdTextField");
        field && !field->isHidden() && !field->acceptable()) {
      field->widget()->setFocus();
      field->showProblem();
      // Said where it stays, too: a tooltip goes when the mouse moves.
      if (ViewerWindow* front = frontWindow())
        front->statusBar()->showMessage(tr("Not propagated: %1").arg(field->problem()), 15000);
      return false;
    }
  }
  commandWindow_ = frontWindow();
  if (commandWindow_) {
    if (const Status read = commandWindow_->readPlanes(); !read) {
      alert(tr("Cannot run the command"), QString::fromStdString(read.error().message));
      commandWindow_.clear();
      return false;
    }
    commandWindow_->beginCommand();
  }
  if (QtWindow* control = controlWindow(); recorder_ && control) {
    recorder_->beforeCommand(*control, sender);
    recorded();
  }
  matchRecorder_ = std::make_unique<MatchQualityRecorder>();
  host_.setMatchObserver(matchRecorder_.get());
  return true;
}

void ViewerApp::afterCommand(Control& sender) {
  host_.setMatchObserver(nullptr);
  matchRecorder_.reset();
  if (commandWindow_) commandWindow_->endCommand(commandName(sender));
  keepReadOut(sender);
  if (QtWindow* control = controlWindow(); recorder_ && control) {
    recorder_->afterCommand(*control, recordedWindow_ ? recordedWindow_->viewer().get() : nullptr);
  }
  refreshViewers();
  // After a button the keys go to the viewer again, so that the arrows step images.
  if (dynamic_cast<Button*>(&sender)) {
    if (ViewerWindow* front = frontWindow()) {
      front->activateWindow();
      front->canvas()->setFocus(Qt::OtherFocusReason);
    }
  }
  commandWindow_.clear();
}

ViewerApp::~ViewerApp() {
  host_.setMatchObserver(nullptr);
  // The windows go before the plug-in and the host they refer to.
  for (const QPointer<ViewerWindow>& w : windows_) delete w.data();
}

// Opens a window without a viewer; showViewer can fill it later when it is passed as `into`.
ViewerWindow* ViewerApp::newWindow() {
  auto* window = new ViewerWindow(*this, nullptr, SeriesFacts{});
  // Collected before the new window is appended, so that back() is the previous window and not the
  // new one itself.
  const std::vector<ViewerWindow*> open = windows();
  windows_ << window;
  placeWindow(window, open.empty() ? nullptr : open.back());
  window->show();
  return window;
}

void ViewerApp::placeWindow(ViewerWindow* window, const ViewerWindow* after) {
  QScreen* screen = after ? after->screen() : QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  // Frames are measured on a window already shown; the first one counts none.
  const QMargins frame = frameOf(window, after);
  QSize size = window->size();
  size = size.boundedTo(area.size().shrunkBy(frame));
  window->resize(size);
  QRect taken;  // the control window's frame, when it is on screen
  if (QtWindow* control = controlWindow(); control && control->widget()->isVisible())
    taken = control->widget()->frameGeometry();
  QRect box(after ? after->frameGeometry().topLeft() + QPoint(32, 32) : area.topLeft(), size.grownBy(frame));
  // Off the bottom or the right: start again at the top left of the screen.
  if (!area.contains(box)) box.moveTopLeft(area.topLeft() + QPoint(32 * (static_cast<int>(windows_.size()) % 4), 0));
  if (!area.contains(box)) box.moveTopLeft(area.topLeft());
  // Clear of the control window when the screen has room beside it.
  if (taken.isValid() && box.intersects(taken)) {
    QRect left = box, right = box;
    left.moveRight(taken.left() - 1);
    right.moveLeft(taken.right() + 1);
    if (area.contains(left))
      box = left;
    else if (area.contains(right))
      box = right;
  }
  // Until it is framed, a window is placed by its contents: its title bar goes above them.
  // The frame's estimate may be larger than the frame: the bottom stays on the screen.
  QPoint at = box.topLeft() + unframedOffset(window, frame);
  const int height = std::max(window->height(), window->minimumSizeHint().height());
  at.setY(std::max(area.top(), std::min(at.y(), area.bottom() + 1 - frame.bottom() - height)));
  window->move(at);
}

// Each window's number is one more than the earlier windows with a viewer and the same title:
// titles A, B, A get 1, 1, 2. Windows without a viewer neither count nor get a number.
void ViewerApp::numberTitles() {
  const std::vector<ViewerWindow*> open = windows();
  for (std::size_t k = 0; k < open.size(); ++k) {
    int same = 1;
    for (std::size_t j = 0; j < k; ++j) same += open[j]->seriesTitle() == open[k]->seriesTitle() && open[j]->viewer();
    if (open[k]->viewer()) open[k]->setTitleNumber(same);
  }
}

// Reuses `into` only while it has no viewer, so an open series is never replaced. Otherwise `into`
// serves as the window to place the new one beside.
ViewerWindow* ViewerApp::showViewer(ViewerPtr viewer, const SeriesFacts& facts, ViewerWindow* into) {
  ViewerWindow* window = into && !into->viewer() ? into : nullptr;
  if (window) {
    window->setViewer(viewer, facts);
  } else {
    const std::vector<ViewerWindow*> open = windows();
    window = new ViewerWindow(*this, viewer, facts);
    windows_ << window;
    placeWindow(window, into ? into : open.empty() ? nullptr : open.back());
  }
  numberTitles();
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
  SeriesFacts facts;
  facts.description = tr("Phantom (demo series)");
  return showViewer(viewer, facts, into);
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
  options.keepPlanes = [](const std::vector<ImagePtr>& images) { return PlaneCache::keptWhenOpened(images); };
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
      // What people read first; the UID last, to tell apart series that look alike.
      items << tr("%1 — series %2 — %3 images — %4")
                   .arg(QString::fromStdString(s.description.empty() ? std::string("(no description)") : s.description),
                        QString::fromStdString(s.seriesNumber.empty() ? std::string("?") : s.seriesNumber))
                   .arg(s.imageCount)
                   .arg(QString::fromStdString(s.uid.empty() ? std::string("(no UID)") : s.uid));
    }
    bool ok = false;
    const QString chosen =
        QInputDialog::getItem(into, tr("Choose a series"), tr("The files hold several series:"), items, 0, false, &ok);
    const auto k = items.indexOf(chosen);
    if (!ok || k < 0) {
      lastNotice_ = tr("Opening %1 was cancelled.").arg(path);
      return nullptr;
    }
    options.seriesUid = result.series[static_cast<std::size_t>(k)].uid;
  }
  progress.close();
  if (!result.status) {
    alert(tr("Cannot open the series"), QString::fromStdString(result.status.error().message));
    return nullptr;
  }
  if (result.images.empty()) {
    alert(tr("Cannot open the series"), path + tr(": no DICOM image found"));
    return nullptr;
  }
  if (!skipped.empty()) {
    lastNotice_ =
        tr("%1 file(s) skipped; the first: %2").arg(skipped.size()).arg(QString::fromStdString(skipped.front()));
  }
  SeriesFacts facts;
  facts.source = path;
  for (const SeriesEntry& s : result.series) {
    if (result.series.size() == 1 || (options.seriesUid && s.uid == *options.seriesUid)) {
      facts.description = QString::fromStdString(s.description);
      facts.uid = QString::fromStdString(s.uid);
      facts.seriesNumber = QString::fromStdString(s.seriesNumber);
      facts.patientName = QString::fromStdString(s.patientName);
      facts.patientId = QString::fromStdString(s.patientId);
      facts.patientBirthDate = QString::fromStdString(s.patientBirthDate);
      facts.studyDescription = QString::fromStdString(s.studyDescription);
      facts.studyDate = QString::fromStdString(s.studyDate);
    }
  }
  if (facts.description.isEmpty()) facts.description = QFileInfo(path).fileName();
  auto viewer = std::make_shared<ViewerController>(std::move(result.images));
  viewer->setDisplayedImage(0);
  ViewerWindow* window = showViewer(viewer, facts, into);
  if (!lastNotice_.isEmpty()) window->statusBar()->showMessage(lastNotice_, 15000);
  return window;
}

void ViewerApp::runPlugin() {
  // Open already: the same window comes forward with its settings, log and place.
  if (QtWindow* open = controlWindow(); open && open->widget()->isVisible()) {
    QWidget* w = open->widget();
    if (ViewerWindow* front = frontWindow()) frontChanged(front);
    if (QScreen* screen = w->screen()) {
      const QRect area = screen->availableGeometry();
      const QRect frame = w->frameGeometry();
      if (!area.contains(frame))
        w->move(std::clamp(frame.left(), area.left(), std::max(area.left(), area.right() + 1 - frame.width())),
                std::clamp(frame.top(), area.top(), std::max(area.top(), area.bottom() + 1 - frame.height())));
    }
    w->raise();
  } else {
    // Where the user moved the previous control window is where the next one goes.
    if (QtWindow* previous = controlWindow(); previous && placedAt_ && previous->widget()->pos() != *placedAt_) {
      userPlace_ = previous->widget()->pos();
    }
    filter_.filterImage("vantrel");
    QtWindow* control = controlWindow();
    if (!control) return;  // the controller has shown its alert
    placeControlWindow(control->widget());
    if (ViewerWindow* front = frontWindow()) frontChanged(front);
    refreshViewers();
  }
  // The control window floats; the keys stay with the viewer.
  if (ViewerWindow* front = frontWindow()) {
    front->activateWindow();
    front->canvas()->setFocus(Qt::OtherFocusReason);
  }
}

void ViewerApp::placeControlWindow(QWidget* w) {
  ViewerWindow* front = frontWindow();
  QScreen* screen = front ? front->screen() : w->screen();
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!screen) return;
  const QRect area = screen->availableGeometry();
  const QMargins border = frameOf(w, front);
  // Until it is framed, a window is placed by its contents (the frame is drawn around
  // them), so the frame's place is given as the contents' place.
  const QPoint contents = unframedOffset(w, border);
  // As tall as its contents, within the screen; a smaller screen scrolls them.
  QSize wanted = w->sizeHint().expandedTo(w->minimumSizeHint());
  if (auto* scroll = w->findChild<QScrollArea*>(QStringLiteral("controlScrollArea")); scroll && scroll->widget())
    wanted = scroll->widget()->sizeHint() + QSize(scroll->frameWidth() * 2, scroll->frameWidth() * 2);
  const QSize room = area.size().shrunkBy(border);
  w->resize(wanted.boundedTo(room));
  const QSize outer = w->size().grownBy(border);
  auto onScreen = [&](QPoint at) {
    return QPoint(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())),
                  std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
  };
  if (userPlace_) {
    w->move(onScreen(*userPlace_) + contents);  // the user's place is where the frame was
  } else if (front) {
    // Beside the front-most viewer, right or left, where it covers none of it. Without
    // room, a viewer that is not maximised gives up width for it; else it goes at the
    // left edge over the image (never over the curves), below the menus and toolbar.
    QRect frame = front->frameGeometry();
    if (frame.right() + 8 + outer.width() > area.right() + 1 && frame.left() - 8 - outer.width() < area.left() &&
        !(front->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))) {
      const int width = area.width() - outer.width() - 8;
      const QMargins viewerBorder = frameOf(front);
      const int least = front->minimumSizeHint().width() + viewerBorder.left() + viewerBorder.right();
      if (width >= std::max(area.width() / 2, least)) {
        front->setGeometry(QRect(area.left() + viewerBorder.left(), frame.top() + viewerBorder.top(),
                                 width - viewerBorder.left() - viewerBorder.right(), front->height()));
        frame = QRect(area.left(), frame.top(), width, frame.height());
      }
    }
    QPoint at;
    if (frame.right() + 8 + outer.width() <= area.right() + 1) {
      at = QPoint(frame.right() + 8, frame.top());
    } else if (frame.left() - 8 - outer.width() >= area.left()) {
      at = QPoint(frame.left() - 8 - outer.width(), frame.top());
    } else {
      const int below = front->canvas()->mapToGlobal(QPoint(0, 0)).y();
      at = QPoint(area.left(), below);
    }
    w->move(onScreen(at) + contents);
  } else {
    w->move(onScreen(area.topLeft()) + contents);
  }
  placedAt_ = w->pos();
}

void ViewerApp::frontChanged(ViewerWindow* window) {
  QtWindow* control = controlWindow();
  if (!control || !window) return;
  // Above the viewer it acts on, as a tool window of it: never above the program's
  // dialogs and alerts, which come above their own windows.
  QWidget* w = control->widget();
  if (w->windowHandle() && window->windowHandle() && w->windowHandle()->transientParent() != window->windowHandle())
    w->windowHandle()->setTransientParent(window->windowHandle());
  if (!commandWindow_) showReadOut(window->viewer().get());
}

void ViewerApp::keepReadOut(Control& sender) {
  QtWindow* control = controlWindow();
  if (!control || !commandWindow_ || !commandWindow_->viewer()) return;
  auto* info = control->find<QtTextView>("roiInfo");
  auto* detail = control->find<QtLabel>("offsetDetail");
  if (!info || !detail) return;
  const ViewerController& viewer = *commandWindow_->viewer();
  // Delete all ROIs leaves no ROI for the read-out to be about.
  if (auto* deleting = dynamic_cast<QtButton*>(&sender);
      deleting && deleting->widget() && deleting->widget()->objectName() == QLatin1String("deleteAllROIsButton"))
    info->setString("");
  ReadOut& kept = readOuts_[&viewer];
  const QString offset = QString::fromStdString(info->string());
  // Only select and the moves write the read-out; its explanation is of their ROI.
  const auto id = sender.identifier();
  auto* button = dynamic_cast<QtButton*>(&sender);
  const bool wrote = id == "up" || id == "down" || id == "left" || id == "right" ||
                     (button && button->widget() && button->widget()->objectName() == QLatin1String("selectROIButton"));
  if (offset.isEmpty() || (offset != kept.offset && !wrote)) kept.detail.clear();
  kept.offset = offset;
  if (wrote && !kept.offset.isEmpty()) {
    kept.detail.clear();
    // Why the read-out says what it says: its two points and their exact difference.
    const int k = viewer.imageView().curImage();
    const auto selected = viewer.selectedROIs();
    if (k >= 0 && static_cast<std::size_t>(k) < viewer.roiList().size()) {
      for (const RoiPtr& roi : viewer.roiList()[static_cast<std::size_t>(k)]) {
        if (!roi || std::find(selected.begin(), selected.end(), roi) == selected.end()) continue;
        const Point2D c = roi->centroid();
        const FloatPoint r = readReferencePoint(roi->comments());
        // Six decimals for the difference: 5.999999 must not read 6.00 beside a 5.
        auto n = [](double v, int decimals) { return QString::fromStdString(formatFixed(v, decimals)); };
        kept.detail = tr("centroid (%1, %2) − reference point (%3, %4) = (%5, %6) px, each truncated toward zero")
                          .arg(n(c.x, 2), n(c.y, 2), n(r.x, 2), n(r.y, 2), n(c.x - static_cast<double>(r.x), 6),
                               n(c.y - static_cast<double>(r.y), 6));
        break;
      }
    }
  }
  detail->widget()->setText(kept.detail);
}

void ViewerApp::showReadOut(const ViewerController* viewer) {
  QtWindow* control = controlWindow();
  if (!control) return;
  auto* info = control->find<QtTextView>("roiInfo");
  auto* detail = control->find<QtLabel>("offsetDetail");
  const auto it = viewer ? readOuts_.find(viewer) : readOuts_.end();
  const ReadOut shown = it == readOuts_.end() ? ReadOut{} : it->second;
  if (info && QString::fromStdString(info->string()) != shown.offset) info->setString(shown.offset.toStdString());
  if (detail) detail->widget()->setText(shown.detail);
}

void ViewerApp::forgetViewer(const ViewerController* viewer) { readOuts_.erase(viewer); }

// Null until the plug-in has a controller with a loaded interface, and also when its window is not
// a QtWindow, so callers have to test the result on each use.
QtWindow* ViewerApp::controlWindow() {
  if (!filter_.myController || !filter_.myController->interfaceLoaded()) return nullptr;
  return dynamic_cast<QtWindow*>(filter_.myController->window());
}

// Stops at the first window that refuses to close; those closed before it stay closed. The loop
// runs over a copy, so changes to windows_ do not disturb it.
bool ViewerApp::closeAllViewers() {
  // The control window is not closed here: it closes with the last viewer.
  for (ViewerWindow* w : windows()) {
    if (!w->close()) return false;
  }
  return true;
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

// Null when the host has no front viewer or none of the open windows shows it. Windows without a
// viewer can never match.
ViewerWindow* ViewerApp::frontWindow() {
  const ViewerPtr front = host_.viewers().frontMostDisplayed2DViewer();
  if (!front) return nullptr;
  for (ViewerWindow* w : windows()) {
    if (w->viewer() == front) return w;
  }
  return nullptr;
}

Status ViewerApp::startRecording(const QString& path) {
  ViewerWindow* front = frontWindow();
  if (!front || !front->viewer()) return refused("No series is open: open one to record what is done on it.");
  recorder_ = std::make_unique<ScriptRecorder>(path, *front->viewer(), front->seriesTitle().toStdString());
  recordedWindow_ = front;
  recordError_ = recorder_->write();
  if (!recordError_) {
    recorder_.reset();
    recordedWindow_.clear();
    return std::exchange(recordError_, Status{});
  }
  for (ViewerWindow* w : windows()) w->refresh();
  return {};
}

Status ViewerApp::stopRecording() {
  if (!recorder_) return {};
  Status written = recorder_->write();
  if (written) written = std::exchange(recordError_, Status{});
  recorder_.reset();
  recordedWindow_.clear();
  for (ViewerWindow* w : windows()) w->refresh();
  return written;
}

// A null window asks for the running recorder whatever window it belongs to; any other gets it
// only if it is the recorded one.
ScriptRecorder* ViewerApp::recorderOf(const ViewerWindow* window) {
  if (!recorder_ || (window && window != recordedWindow_.data())) return nullptr;
  return recorder_.get();
}

void ViewerApp::recorded() {
  if (!recorder_) return;
  if (Status written = recorder_->write(); !written && recordError_) recordError_ = std::move(written);
}

Status ViewerApp::runScriptFile(const QString& path) {
  const std::string name = QFileInfo(path).fileName().toStdString();
  std::string text;
  if (Status file = readTextFile(QFile::encodeName(path).toStdString(), text, kMaxScriptBytes); !file) return file;
  ScriptRead read = parseScript(text, name);
  // Every problem in one round: the lines that cannot be read and what the check finds.
  if (ViewerWindow* front = frontWindow(); front && front->viewer()) {
    std::string all;
    for (const std::string& e : scriptProblems(read, *front->viewer())) all += (all.empty() ? "" : "\n") + e;
    if (!all.empty()) return refused(all);
  } else if (!read.script) {
    std::string all;
    for (const std::string& e : read.errors) all += (all.empty() ? "" : "\n") + e;
    return refused(all);
  }
  return runScript(*read.script, QFileInfo(path).fileName());
}

Status ViewerApp::runScript(const Script& script, const QString& name) {
  ViewerWindow* front = frontWindow();
  if (!front || !front->viewer()) return refused(script.source + ": no series is open to run it on");
  const ScriptCheck check = checkScript(script, *front->viewer());
  if (!check.errors.empty()) {
    std::string all;
    for (const std::string& e : check.errors) all += (all.empty() ? "" : "\n") + e;
    return refused(all);
  }
  // A script may show and read any image: every plane in memory first.
  if (Status read = front->readPlanes(true); !read) return read;
  if (!controlWindow()) runPlugin();
  QtWindow* control = controlWindow();
  if (!control) return Error{script.source + ": the control window could not be opened", kExitScriptStopped};
  if (recorder_) {
    recorder_->unrecordable(*front->viewer(), tr("Run script %1").arg(name));
    recorded();
  }
  // One step for the whole script; every plane is kept, as it may show any image.
  front->beginCommand(true);
  MatchQualityRecorder matches;
  host_.setMatchObserver(&matches);
  ScriptRunner runner(host_, *control);
  Status stopped;
  for (const ScriptAction& action : script.actions) {
    // The runner puts the copies of each press in their source's family, as a click's.
    Status done = runner.runAction(action, script.source);
    if (!done) {
      stopped = std::move(done);
      break;
    }
  }
  host_.setMatchObserver(nullptr);
  front->endCommand(tr("Run script %1").arg(name), false);
  if (recorder_) recorder_->afterCommand(*control, recordedWindow_ ? recordedWindow_->viewer().get() : nullptr);
  refreshViewers();
  return stopped;
}

void ViewerApp::alert(const QString& title, const QString& message) {
  host_.alerts().runAlert(title.toStdString(), message.toStdString());
}

}  // namespace vantrel
