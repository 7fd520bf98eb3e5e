/*
 * Implements the main window around one open viewer: an image canvas with slice and time controls,
 * tabbed side docks, menus, a toolbar and a status bar. The canvas holds the displayed image; a
 * control asks the canvas for another one, and its imageChanged signal brings the rest of the
 * window up to date. An edit first changes the viewer's ROI lists, then goes to the undo history,
 * then to the script recorder if one runs for this window, and last to the panels. Work started
 * from outside is bracketed by beginCommand and endCommand, and refresh() redraws the window from
 * the viewer's state. Methods that need a viewer test viewer_ first, since the window can be open
 * without one.
 */
#include "viewer/viewer_window.h"

#include <QScreen>

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QDockWidget>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QTabBar>
#include <QTableWidget>
#include <QToolBar>
#include <QUndoStack>
#include <QVBoxLayout>
#include <set>

#include "analysis/roi_geometry.h"
#include "host/numbers.h"
#include "host/roi_family.h"
#include "results/roi_statistics.h"
#include "viewer/curves_panel.h"
#include "viewer/doubtful_list.h"
#include "viewer/edit_history.h"
#include "viewer/file_actions.h"
#include "viewer/kinetic_model_dialog.h"
#include "viewer/navigation.h"
#include "viewer/pacs_dialog.h"
#include "viewer/readable_text.h"
#include "viewer/roi_dialog.h"
#include "viewer/roi_list_dock.h"
#include "viewer/script_recorder.h"
#include "viewer/viewer_app.h"

namespace vantrel {

namespace {

// The curves dock never takes more than this share of the window's width.
constexpr double kMaxDockShare = 0.4;

QString number(double value, int decimals) { return QString::fromStdString(formatFixed(value, decimals)); }

// Window and level as people read them: whole numbers unless the data are small.
QString level(double value) { return number(value, std::abs(value) >= 100 ? 0 : 2); }

// Gives the information table a visible entry where an attribute is empty, so that a blank cell is
// not taken for a fault of the table.
QString orNone(const QString& value) { return value.isEmpty() ? QObject::tr("(none)") : value; }

QString imageCount(std::size_t n) { return n == 1 ? QObject::tr("1 image") : QObject::tr("%1 images").arg(n); }

}  // namespace

// The order of the calls matters. The menus use the undo stack of history_, the entries of files_
// and the show/hide actions of the docks, so these exist first; the connect methods need their
// senders built; and setViewer comes last because its refresh() touches nearly all of these
// widgets.
ViewerWindow::ViewerWindow(ViewerApp& app, ViewerPtr viewer, const SeriesFacts& facts) : app_(app) {
  // Qt deletes the window once its close event is accepted, so a plain pointer kept to it
  // elsewhere goes stale at that moment.
  setAttribute(Qt::WA_DeleteOnClose);
  history_ = new EditHistory(this);
  files_ = new FileActions(app_, *this);
  buildNavigation();
  buildStatusBar();
  buildDocks();
  buildMenus();
  connectNavigation();
  connectEdits();
  connectRoiList();
  resize(1180, 660);  // with its frame, within 1280 x 720
  // The size and the docks as the user left them in the last window closed.
  const QSettings settings;
  // The fallback is the size just set, so a first run with nothing stored keeps 1180 x 660.
  resize(settings.value(QStringLiteral("viewer/size"), size()).toSize());
  // Qt matches the saved state to docks and toolbars by their object names, which is why the build
  // methods name each one. Renaming an object loses its stored place. Where nothing is stored the
  // array is empty, and Qt leaves the default layout alone.
  restoreState(settings.value(QStringLiteral("viewer/docks")).toByteArray());
  setViewer(std::move(viewer), facts);
}

void ViewerWindow::buildNavigation() {
  canvas_ = new ImageCanvas;
  // The canvas keeps using the window's own families_ object. setViewer therefore clears that
  // object in place and does not put another in its stead.
  canvas_->setFamilies(&families_);
  imageSlider_ = new QSlider(Qt::Horizontal);
  imageSlider_->setObjectName(QStringLiteral("imageSlider"));
  imageSlider_->setFocusPolicy(Qt::NoFocus);  // the keys belong to the image
  imageSlider_->setToolTip(tr("Time points of this slice location (Left and Right)"));
  sliceSelector_ = new QSpinBox;
  sliceSelector_->setObjectName(QStringLiteral("sliceSelector"));
  // Unlike the slider, the box can be clicked and typed into. The handler of its valueChanged
  // signal hands the keys back to the canvas afterwards.
  sliceSelector_->setFocusPolicy(Qt::ClickFocus);
  sliceSelector_->setToolTip(tr("Slice location (Up and Down)"));
  sliceSelector_->setMinimum(1);
  timeLabel_ = new QLabel;
  timeLabel_->setObjectName(QStringLiteral("timeLabel"));
  // Measured on a text with three-digit numbers, so that the slider beside the label does not
  // shift when the time goes from 9 to 10 or from 99 to 100.
  timeLabel_->setMinimumWidth(timeLabel_->fontMetrics().horizontalAdvance(QStringLiteral("Time 000 of 000")));
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(2);
  layout->addWidget(canvas_, 1);
  auto* sliderRow = new QHBoxLayout;
  sliderRow->setContentsMargins(6, 0, 6, 2);
  sliderRow->addWidget(new QLabel(tr("Slice")));
  sliderRow->addWidget(sliceSelector_);
  sliderRow->addSpacing(8);
  sliderRow->addWidget(timeLabel_);
  sliderRow->addWidget(imageSlider_, 1);
  layout->addLayout(sliderRow);
  setCentralWidget(central);
}

void ViewerWindow::buildStatusBar() {
  status_ = new QLabel;
  status_->setObjectName(QStringLiteral("statusLine"));
  // Together with the Ignored size policy below, this keeps a long status text from forcing a
  // larger minimum width on the window.
  status_->setMinimumWidth(1);
  // Wrapped rather than cut when the window is narrow, on two lines at most.
  status_->setWordWrap(true);
  status_->setMaximumHeight(status_->fontMetrics().lineSpacing() * 2 + 2);
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  roiStatus_ = new QLabel;
  roiStatus_->setMinimumWidth(1);
  roiStatus_->setObjectName(QStringLiteral("roiReadOut"));
  statusBar()->addWidget(status_, 1);
  statusBar()->addPermanentWidget(roiStatus_);
  // Hidden until refresh() finds a recorder for this window, and then given the name of the script
  // file.
  recording_ = new QLabel;
  recording_->setObjectName(QStringLiteral("recordingLabel"));
  recording_->setStyleSheet(QStringLiteral("color: #ff6060; font-weight: bold;"));
  recording_->hide();
  statusBar()->addPermanentWidget(recording_);
}

// Puts the four docks in the right-hand area and tabs them one onto the next, so that they share
// one column. The curves are raised last, since the tab in front would otherwise be left to the
// order of the tabify calls.
void ViewerWindow::buildDocks() {
  curves_ = new CurvesPanel;
  curvesDock_ = new QDockWidget(tr("Intensity curves"), this);
  curvesDock_->setObjectName(QStringLiteral("curvesDock"));
  curvesDock_->setWidget(curves_);
  addDockWidget(Qt::RightDockWidgetArea, curvesDock_);

  infoTable_ = new QTableWidget(0, 2);
  infoTable_->setObjectName(QStringLiteral("infoTable"));
  infoTable_->setHorizontalHeaderLabels({tr("Attribute"), tr("Value")});
  infoTable_->horizontalHeader()->setStretchLastSection(true);
  infoTable_->verticalHeader()->hide();
  infoTable_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Lets the user pull the dock narrow. Long values are then cut in the middle, and updateInfo
  // gives each value cell a tooltip with the whole text.
  infoTable_->setMinimumWidth(1);
  infoTable_->setWordWrap(false);
  infoTable_->setTextElideMode(Qt::ElideMiddle);
  infoDock_ = new QDockWidget(tr("Image information"), this);
  infoDock_->setObjectName(QStringLiteral("infoDock"));
  infoDock_->setWidget(infoTable_);
  addDockWidget(Qt::RightDockWidgetArea, infoDock_);
  doubtful_ = new DoubtfulList;
  doubtfulDock_ = new QDockWidget(tr("Doubtful copies"), this);
  doubtfulDock_->setObjectName(QStringLiteral("doubtfulDock"));
  doubtfulDock_->setWidget(doubtful_);
  addDockWidget(Qt::RightDockWidgetArea, doubtfulDock_);
  roiList_ = new RoiListDock;
  roiListDock_ = new QDockWidget(tr("ROIs"), this);
  roiListDock_->setObjectName(QStringLiteral("roiListDock"));
  roiListDock_->setWidget(roiList_);
  addDockWidget(Qt::RightDockWidgetArea, roiListDock_);
  tabifyDockWidget(curvesDock_, roiListDock_);
  tabifyDockWidget(roiListDock_, infoDock_);
  tabifyDockWidget(infoDock_, doubtfulDock_);
  curvesDock_->raise();
}

// Wires slider, slice box, canvas and the list of doubtful copies. Slider and box do not update
// the window themselves: they set the image on the canvas, and its imageChanged signal leads to
// imageShown. That in turn sets the two controls through syncNavigation, with their signals
// blocked, so the round ends there.
void ViewerWindow::connectNavigation() {
  // The slider chooses a time point only. The slice is taken from the image now on the canvas, and
  // the index turns the pair back into a place in the series.
  connect(imageSlider_, &QSlider::valueChanged, this, [this](int time) {
    if (!viewer_) return;
    const SliceTimeIndex index(*viewer_);
    canvas_->setDisplayedImage(index.image(index.position(canvas_->displayedImage()).slice, time));
  });
  connect(sliceSelector_, &QSpinBox::valueChanged, this, [this](int slice) {
    if (!viewer_) return;
    const SliceTimeIndex index(*viewer_);
    // The box counts from 1 and the index from 0: a 3 in the box asks for slice 2 of the index, at
    // the time point already shown.
    canvas_->setDisplayedImage(index.image(slice - 1, index.position(canvas_->displayedImage()).time));
    canvas_->setFocus();
  });
  // The recorder gets the index that came with the signal, and is told before the window's own
  // parts are updated.
  connect(canvas_, &ImageCanvas::imageChanged, this, [this](int index) {
    record([index](ScriptRecorder& recorder, const ViewerController&) { recorder.imageShown(index); });
    imageShown();
  });
  connect(canvas_, &ImageCanvas::cursorMoved, this, [this] { updateStatus(); });
  connect(canvas_, &ImageCanvas::hint, this, [this](const QString& text) { statusBar()->showMessage(text, 8000); });
  connect(canvas_, &ImageCanvas::planesMissing, this, [this](const QString& message) {
    statusBar()->showMessage(tr("Cannot show that image: %1").arg(message), 20000);
  });
  connect(canvas_, &ImageCanvas::viewChanged, this, [this] { updateStatus(); });
  connect(canvas_, &ImageCanvas::activated, this, [this] { makeFront(); });
  connect(doubtful_, &DoubtfulList::chosen, this, [this](const DoubtfulCopy& copy) {
    if (!viewer_) return;
    // The image is changed before the ROI is selected, so that the recorded selection and the
    // read-out refer to the image that holds the copy.
    canvas_->setDisplayedImage(static_cast<int>(copy.image));
    viewer_->selectROI(copy.roi, true);
    history_->record(QString());
    record([](ScriptRecorder& recorder, const ViewerController& viewer) { recorder.selectionChanged(viewer); });
    canvas_->refresh();
    updateStatus();
    canvas_->setFocus();
  });
}

void ViewerWindow::connectRoiList() {
  connect(curves_, &CurvesPanel::imageChosen, this, [this](int image) {
    canvas_->setDisplayedImage(image);
    canvas_->setFocus();
  });
  // The list hands over a bare pointer, which is compared by address and not followed. The search
  // through the image's ROIs yields the shared pointer that selectROI needs, and an ROI that has
  // left the list since is simply not found, so nothing happens.
  connect(roiList_, &RoiListDock::roiChosen, this, [this](const ROI* chosen, int image) {
    if (!viewer_ || image < 0 || static_cast<std::size_t>(image) >= viewer_->roiList().size()) return;
    for (const RoiPtr& roi : viewer_->roiList()[static_cast<std::size_t>(image)]) {
      if (roi.get() != chosen) continue;
      canvas_->setDisplayedImage(image);
      viewer_->selectROI(roi, true);
      history_->record(QString());
      record([](ScriptRecorder& recorder, const ViewerController& viewer) { recorder.selectionChanged(viewer); });
      canvas_->refresh();
      updateStatus();
      break;
    }
  });
  connect(roiList_, &RoiListDock::visibilityChanged, this, [this] {
    canvas_->refresh();
    refreshFamilies();
  });
  // Asks for one name for the whole family, offering that of its first member. The count in the
  // prompt leaves that member out: a family of 5 is announced as an ROI and its 4 copies. editRoi
  // then renames the others too, while the first member keeps its comments.
  connect(roiList_, &RoiListDock::renameRequested, this, [this](int family) {
    if (!viewer_) return;
    const std::vector<RoiPtr> members = families_.members(*viewer_, family);
    if (members.empty()) return;
    bool ok = false;
    const QString name = QInputDialog::getText(
        this, tr("Rename ROI"),
        tr("New name of the ROI and its %n copies:", nullptr, static_cast<int>(members.size()) - 1), QLineEdit::Normal,
        QString::fromStdString(members.front()->name()), &ok);
    if (ok) editRoi(members.front(), name.toStdString(), members.front()->comments());
  });
  // Removes the family's ROIs from each image's list, and adds up how many went for the caption of
  // the undo step.
  connect(roiList_, &RoiListDock::deleteRequested, this, [this](int family) {
    if (!viewer_) return;
    std::size_t gone = 0;
    for (RoiList& list : viewer_->roiList()) {
      gone += std::erase_if(list, [&](const RoiPtr& roi) {
        if (!roi || families_.familyOf(roi) != family) return false;
        // Taken out of the selection before the list lets go of it; otherwise the selection would
        // still name an ROI that is on no image.
        viewer_->deselectROI(roi);
        return true;
      });
    }
    // An unknown or already deleted family changes nothing, so it gets no undo step and no entry
    // in a script.
    if (!gone) return;
    history_->record(tr("Delete %n ROI(s) of a family", nullptr, static_cast<int>(gone)));
    record([](ScriptRecorder& recorder, const ViewerController& viewer) {
      recorder.unrecordable(viewer, tr("Delete an ROI family"));
    });
    viewer_->needsDisplayUpdate();
    refresh();
  });
  connect(roiList_, &RoiListDock::measureRequested, this, [this](int family) {
    if (!viewer_) return;
    // Measuring needs pixel values, so the planes are read first. If that fails the user is told
    // why and the dialog does not open.
    if (const Status read = readPlanes(); !read) return reportError(tr("Cannot measure"), read);
    const std::vector<SliceFamily> all = seriesFamilies(*viewer_, families_);
    const SliceFamily* named = findFamily(all, family);
    MeasureDialog dialog(*viewer_, families_.members(*viewer_, family), named ? named->label : tr("(unnamed)"), this);
    dialog.exec();
  });
}

// Curves and ROI list are refreshed together from the same families, so that a rename or a
// deletion does not show in one panel and not in the other.
void ViewerWindow::refreshFamilies() {
  curves_->refresh(viewer_.get(), &families_);
  roiList_->refresh(viewer_.get(), &families_);
}

// Follows edits made on the canvas and steps taken in the undo history. An edit goes to the
// history before the recorder and the panels hear of it. An undo or redo needs the full refresh(),
// because it can bring back pixels as well as ROIs.
void ViewerWindow::connectEdits() {
  connect(canvas_, &ImageCanvas::roisEdited, this, [this](RoiEdit edit, const QString& what) {
    history_->record(what);
    // A changed selection alters no ROI, so the search for doubtful copies is spared.
    if (edit != RoiEdit::Selection) updateDoubtful();
    // record() runs the function before it returns, so what can be captured by reference here. A
    // function kept for later would need a copy.
    record([this, edit, &what](ScriptRecorder& recorder, const ViewerController& viewer) {
      const RoiList* rois = displayedRois();
      if (edit == RoiEdit::Selection) {
        recorder.selectionChanged(viewer);
      } else if (edit == RoiEdit::Draw && rois && !rois->empty()) {
        // Takes the last ROI of the displayed image as the one just drawn, which relies on new
        // ROIs being appended to the list. With no image or an empty list the edit is noted as
        // unrecordable instead.
        recorder.drawn(viewer, rois->back());
      } else {
        recorder.unrecordable(viewer, what);
      }
    });
    refreshFamilies();
    updateStatus();
  });
  connect(canvas_, &ImageCanvas::roiDoubleClicked, this, [this](const RoiPtr& roi) { showRoiInformation(roi); });
  connect(history_, &EditHistory::restored, this, [this] {
    record([](ScriptRecorder& recorder, const ViewerController& viewer) {
      recorder.unrecordable(viewer, tr("Undo or redo"));
    });
    refresh();
  });
  connect(history_, &EditHistory::changed, this, [this] { updateTitle(); });
}

// Passes a script line on only if a recorder runs for this window and a viewer is open. Callers
// may therefore call it after each edit without asking first. The function is run at once, and the
// application is told afterwards that something was recorded.
void ViewerWindow::record(const std::function<void(ScriptRecorder&, const ViewerController&)>& line) {
  ScriptRecorder* recorder = app_.recorderOf(this);
  if (!recorder || !viewer_) return;
  line(*recorder, *viewer_);
  app_.recorded();
}

// Returns a borrowed pointer, or null with no viewer or with an index outside the series. The sign
// is tested before the cast, because a negative index would become a huge unsigned number.
const SeriesImage* ViewerWindow::displayedImage() const {
  if (!viewer_) return nullptr;
  const int k = canvas_->displayedImage();
  const auto& images = viewer_->pixList();
  return k >= 0 && static_cast<std::size_t>(k) < images.size() ? images[static_cast<std::size_t>(k)].get() : nullptr;
}

// Points into the viewer's own lists, so the result is for use at once and not for keeping. As
// with displayedImage, null stands for no viewer or an index out of range.
const RoiList* ViewerWindow::displayedRois() const {
  if (!viewer_) return nullptr;
  const int k = canvas_->displayedImage();
  const auto& lists = viewer_->roiList();
  return k >= 0 && static_cast<std::size_t>(k) < lists.size() ? &lists[static_cast<std::size_t>(k)] : nullptr;
}

// closeEvent already detaches the canvas when the window is closed by the user; this covers a
// window that is destroyed without a close event.
ViewerWindow::~ViewerWindow() {
  // The canvas lets go of the viewer's display hook before it goes.
  canvas_->setViewer(nullptr);
}

// Moves the whole window over to another viewer, or to none. Families and plane cache belong to
// one viewer, so the families are cleared and the cache is made anew. The history gets the viewer
// before updateTitle, which asks it whether there are unsaved ROIs.
void ViewerWindow::setViewer(ViewerPtr viewer, const SeriesFacts& facts) {
  viewer_ = std::move(viewer);
  facts_ = facts;
  families_.clear();
  planes_ = viewer_ ? std::make_unique<PlaneCache>(*viewer_) : nullptr;
  lastShown_ = viewer_ ? viewer_->imageView().curImage() : 0;
  canvas_->setPlanes(planes_.get());
  canvas_->setViewer(viewer_);
  history_->setViewer(viewer_);
  // This local hides the helper number() for the rest of the method. With series number 4 it
  // becomes " — series 4"; without one it is empty and leaves no gap in the title.
  const QString number = facts.seriesNumber.isEmpty() ? QString() : tr(" — series %1").arg(facts.seriesNumber);
  seriesTitle_ =
      viewer_ ? tr("%1%2 — %3").arg(facts.description, number, imageCount(viewer_->pixList().size())) : tr("No series");
  titleNumber_ = 1;
  updateTitle();
  curvesSlice_ = 0.0;
  if (const SeriesImage* shown = displayedImage()) curvesSlice_ = shown->sliceLocation();
  updateEnabled();
  refresh();
  canvas_->setFocus();
}

// setViewer puts the number back to 1, so a window that needs another has to be given it after the
// viewer is set.
void ViewerWindow::setTitleNumber(int number) {
  titleNumber_ = number;
  updateTitle();
}

// Numbers above 1 are added in brackets, as in "Name — 120 images (2)". The [*] marks where Qt
// shows its sign for unsaved changes, so it has to be in the title before setWindowModified asks
// for it.
void ViewerWindow::updateTitle() {
  QString title = seriesTitle_;
  if (titleNumber_ > 1) title += QStringLiteral(" (%1)").arg(titleNumber_);
  setWindowTitle(title + QStringLiteral("[*] — vantrel viewer"));
  setWindowModified(history_->roisUnsaved());
}

// The calls set the order of the menus along the bar, with one constraint besides: finishToolbar
// needs the toolbar from buildToolsMenu, the undo and redo actions from buildEditMenu and the
// plug-in action from buildPluginsMenu.
void ViewerWindow::buildMenus() {
  files_->addTo(menuBar()->addMenu(tr("&File")), viewerActions_);
  buildEditMenu();
  buildViewMenu();
  QToolBar* toolbar = buildToolsMenu();
  buildPluginsMenu();
  finishToolbar(toolbar);
  buildHelpMenu();
}

void ViewerWindow::buildEditMenu() {
  QMenu* edit = menuBar()->addMenu(tr("&Edit"));
  // Actions made by the stack follow it by themselves: they are enabled when there is a step to
  // take and carry its name. They stay out of viewerActions_, since updateEnabled would otherwise
  // enable them with nothing to undo.
  undoAction_ = history_->stack()->createUndoAction(this, tr("&Undo"));
  undoAction_->setShortcut(QKeySequence::Undo);
  redoAction_ = history_->stack()->createRedoAction(this, tr("&Redo"));
  redoAction_->setShortcuts({QKeySequence(tr("Ctrl+Shift+Z")), QKeySequence(tr("Ctrl+Y"))});
  edit->addAction(undoAction_);
  edit->addAction(redoAction_);
  edit->addSeparator();
  // viewerActions_ gathers the actions that updateEnabled switches off while no viewer is open. A
  // following viewerActions_.back() means the action just added, so its shortcut or name must be
  // set before another one is appended.
  viewerActions_ << edit->addAction(tr("ROI &information…"), this, [this] {
    const auto selected = viewer_ ? viewer_->selectedROIs() : std::vector<RoiPtr>{};
    if (!selected.empty()) showRoiInformation(selected.front());
  });
  viewerActions_.back()->setShortcut(QKeySequence(tr("Ctrl+I")));
  viewerActions_ << edit->addAction(tr("&Delete selected ROIs"), this, [this] { canvas_->deleteSelected(); });
}

void ViewerWindow::buildViewMenu() {
  QMenu* view = menuBar()->addMenu(tr("&View"));
  viewerActions_ << view->addAction(tr("Reset &window and level"), this, [this] { canvas_->resetWindowLevel(); });
  // Presets about the data's own window: the same tissue darker or lighter, or more contrast.
  QMenu* presets = view->addMenu(tr("Window and level &presets"));
  const struct {
    const char* name;
    const char* key;
    double width, level;  // as parts of the data's window: level = data level + level x width
  } rows[] = {{"Data (2nd to 98th percentile)", "F5", 1.0, 0.0},
              {"High contrast (half the width)", "F6", 0.5, 0.0},
              {"Low contrast (twice the width)", "F7", 2.0, 0.0},
              {"Enhancing tissue (upper half)", "F8", 0.5, 0.25}};
  for (const auto& row : rows) {
    // The row is captured by copy, because the table is local to this method while the action
    // lives on.
    QAction* preset = presets->addAction(tr(row.name), this, [this, row] {
      if (!viewer_) return;
      const auto [width, centre] = dataWindowLevel(*viewer_, planes_.get());
      // Say the data's window has width 400 and level 300, so it spans 100 to 500. F6 gives width
      // 200 at level 300, which is 200 to 400. F8 gives width 200 at 300 + 400 x 0.25 = 400, which
      // is 300 to 500, the upper half.
      canvas_->setWindowLevel(width * row.width, centre + width * row.level);
    });
    preset->setShortcut(QKeySequence(QString::fromLatin1(row.key)));
    viewerActions_ << preset;
  }
  viewerActions_ << view->addAction(tr("Zoom to &fit"), this, [this] { canvas_->fitToWindow(); });
  viewerActions_.back()->setShortcut(QKeySequence(tr("Ctrl+0")));
  viewerActions_ << view->addAction(tr("&Actual pixels (1:1)"), this, [this] { canvas_->actualPixels(); });
  viewerActions_.back()->setShortcut(QKeySequence(tr("Ctrl+1")));
  viewerActions_.back()->setObjectName(QStringLiteral("actualPixelsAction"));
  view->addSeparator();
  // Post minus pre, as breast DCE is read: shown only, never written to the planes.
  subtractionAction_ = view->addAction(tr("&Subtraction (minus the baseline)"), this, [this](bool on) {
    canvas_->setSubtraction(on ? std::optional<int>(baselineTime_) : std::nullopt);
    // A difference image has its zero where nothing changed. Setting the level to half the width
    // puts the lower end of the window there: a width of 400 gets level 200 and shows 0 to 400.
    // Switching off goes back to the data's own window, as that level suits differences only.
    if (on)
      canvas_->setWindowLevel(canvas_->windowWidth(), canvas_->windowWidth() / 2);
    else
      canvas_->resetWindowLevel();
    updateStatus();
  });
  subtractionAction_->setObjectName(QStringLiteral("subtractionAction"));
  subtractionAction_->setCheckable(true);
  subtractionAction_->setShortcut(QKeySequence(tr("Ctrl+B")));
  subtractionAction_->setToolTip(tr("Show each image minus the baseline image of its slice location (display only)"));
  viewerActions_ << subtractionAction_;
  viewerActions_ << view->addAction(tr("Subtraction &baseline…"), this, [this] {
    if (!viewer_) return;
    const SeriesPosition at = SliceTimeIndex(*viewer_).position(canvas_->displayedImage());
    bool ok = false;
    // The user counts time points from 1, baselineTime_ from 0, hence the + 1 here and the - 1
    // below. The lower bound of 1 on the count keeps the range of the dialog valid when there are
    // no time points.
    const int time = QInputDialog::getInt(
        this, tr("Subtraction baseline"),
        tr("Time point of each slice location to subtract (1 to %1):").arg(std::max(1, at.timeCount)),
        baselineTime_ + 1, 1, std::max(1, at.timeCount), 1, &ok);
    if (!ok) return;
    baselineTime_ = time - 1;
    // While subtraction is off the new baseline is only remembered, and takes effect when the
    // action is next switched on.
    if (subtractionAction_->isChecked()) canvas_->setSubtraction(baselineTime_);
    updateStatus();
  });
  viewerActions_.back()->setObjectName(QStringLiteral("subtractionBaselineAction"));
  view->addSeparator();
  view->addAction(curvesDock_->toggleViewAction());
  view->addAction(roiListDock_->toggleViewAction());
  view->addAction(infoDock_->toggleViewAction());
  view->addAction(doubtfulDock_->toggleViewAction());
}

QToolBar* ViewerWindow::buildToolsMenu() {
  QMenu* toolsMenu = menuBar()->addMenu(tr("&Tools"));
  auto* toolbar = addToolBar(tr("Tools"));
  toolbar->setObjectName(QStringLiteral("toolsToolBar"));
  toolbar->setMovable(false);
  // A QActionGroup is exclusive by default, so checking one tool unchecks the one before. These
  // actions are not put in viewerActions_ and stay enabled without a viewer.
  tools_ = new QActionGroup(this);
  const std::pair<RoiTool, QString> tools[] = {{RoiTool::Select, tr("Select")},
                                               {RoiTool::Rectangle, tr("Rectangle")},
                                               {RoiTool::Oval, tr("Oval")},
                                               {RoiTool::Pencil, tr("Pencil")}};
  const char* keys[] = {"S", "R", "O", "P"};
  // tools and keys are read side by side, so a new tool needs an entry at the same place in both,
  // and a higher bound here.
  for (std::size_t k = 0; k < 4; ++k) {
    QAction* action = toolsMenu->addAction(tools[k].second);
    action->setCheckable(true);
    action->setChecked(k == 0);
    action->setShortcut(QKeySequence(QString::fromLatin1(keys[k])));
    // toolAction finds an action again by this number.
    action->setData(static_cast<int>(tools[k].first));
    tools_->addAction(action);
    toolbar->addAction(action);
    const RoiTool tool = tools[k].first;
    // Qt emits triggered for a click, a shortcut or trigger(), but not for setChecked(). Code that
    // switches tools through an action must trigger it, or the canvas keeps its old tool.
    connect(action, &QAction::triggered, this, [this, tool] { canvas_->setTool(tool); });
  }

  toolsMenu->addSeparator();
  recordAction_ = toolsMenu->addAction(tr("&Record script…"), this, [this] {
    // One entry both starts and stops. The same question as in refresh(), which sets the caption,
    // decides here which of the two a click means.
    if (app_.recorderOf(nullptr)) {
      reportError(tr("Cannot write the script"), app_.stopRecording());
      return;
    }
    const QString path = QFileDialog::getSaveFileName(this, tr("Record script"), QStringLiteral("recorded.vsc"),
                                                      tr("Scripts (*.vsc *.txt);;All files (*)"));
    // startRecording is given a path and no window, so this window is made the front one first.
    makeFront();
    if (!path.isEmpty()) reportError(tr("Cannot record a script"), app_.startRecording(path));
    // Qt has already flipped the check mark by the time this runs. If the dialog was cancelled or
    // recording could not start, refresh() puts the mark back to the true state.
    refresh();
  });
  recordAction_->setObjectName(QStringLiteral("recordScriptAction"));
  recordAction_->setCheckable(true);
  viewerActions_ << recordAction_;
  runScriptAction_ = toolsMenu->addAction(tr("R&un script…"), this, [this] {
    const QString path =
        QFileDialog::getOpenFileName(this, tr("Run script"), QString(), tr("Scripts (*.vsc *.txt);;All files (*)"));
    if (!path.isEmpty()) runScriptWithAlerts(path);
  });
  runScriptAction_->setObjectName(QStringLiteral("runScriptAction"));
  viewerActions_ << runScriptAction_;
  toolsMenu->addSeparator();
  QAction* kinetic = toolsMenu->addAction(tr("&Kinetic model…"), this, [this] {
    // One dialog per window: an existing one is found among the children and raised where the user
    // left it. The placing below is done for a new one only.
    auto* dialog = findChild<KineticModelDialog*>();
    if (!dialog) {
      dialog = new KineticModelDialog(*this);
      // Beside the window, or over its docks, so that the image and its map stay in sight;
      // wholly on the screen, title bar included (its frame as this window's, drawn by the
      // same window manager).
      const QRect frame = frameGeometry();
      const QRect area = screen() ? screen()->availableGeometry() : frame;
      // The thickness of the window's frame on each side. The new dialog has no frame to measure
      // yet, so these margins are added wherever its outer size matters.
      const QMargins margins(geometry().left() - frame.left(), geometry().top() - frame.top(),
                             frame.right() - geometry().right(), frame.bottom() - geometry().bottom());
      dialog->resize(dialog->size().boundedTo(area.size().shrunkBy(margins)));
      // Narrower, beside the window, where the room there holds its layout.
      const int beside = area.right() - frame.right() - margins.left() - margins.right();
      // With the screen's right edge at 1919, the window's at 1199 and frames 1 pixel thick, 1919
      // - 1199 - 1 - 1 leaves 718 for the dialog's contents. A wider dialog is cut to 718, unless
      // its layout needs more than that.
      if (beside < dialog->width() && beside >= dialog->minimumSizeHint().width())
        dialog->resize(beside, dialog->height());
      const QSize outer = dialog->size().grownBy(margins);
      // QRect::right() is the last pixel inside, hence the + 1 terms. In the same example the
      // outer width is 720, and 1199 + 720 = 1919 just fits, so the dialog covers 1200 to 1919.
      // Without that room it is laid over the window's lower right corner.
      QPoint at = frame.right() + outer.width() <= area.right()
                      ? QPoint(frame.right() + 1, frame.top())
                      : QPoint(frame.right() + 1 - outer.width(), frame.bottom() + 1 - outer.height());
      // std::clamp requires its lower bound not to exceed the upper one. The inner max keeps that
      // so when the dialog is larger than the screen area, and its left and top edges then stay in
      // sight.
      at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())));
      at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
      dialog->move(at);
    }
    // Done at each opening, not only the first, because the ROIs or the series may have changed
    // since.
    dialog->refreshChoices();
    dialog->show();
    dialog->raise();
  });
  kinetic->setObjectName(QStringLiteral("kineticModelAction"));
  viewerActions_ << kinetic;
  return toolbar;
}

void ViewerWindow::buildPluginsMenu() {
  QMenu* plugins = menuBar()->addMenu(tr("&Plugins"));
  pluginAction_ = plugins->addAction(tr("vantrel — propagate ROIs"), this, [this] {
    // runPlugin takes no window either, so this one is made the front one before the call.
    makeFront();
    app_.runPlugin();
  });
  pluginAction_->setObjectName(QStringLiteral("runPluginAction"));
  pluginAction_->setShortcut(QKeySequence(tr("Ctrl+P")));
  viewerActions_ << pluginAction_;
}

void ViewerWindow::finishToolbar(QToolBar* toolbar) {
  toolbar->addSeparator();
  // The toolbar's own undo and redo, whose captions do not grow with the step's name.
  for (QAction* source : {undoAction_, redoAction_}) {
    // The button passes its click on to the real action. Its state is copied once here, because
    // the changed signal below reports later changes only. The ampersand that marks the menu's
    // access key is taken out of the tooltip.
    auto* button = toolbar->addAction(source == undoAction_ ? tr("Undo") : tr("Redo"), source, &QAction::trigger);
    button->setEnabled(source->isEnabled());
    button->setToolTip(source->text().remove(QLatin1Char('&')));
    // With the button as context object, Qt drops the connection when the button goes, so the
    // captured pointer is not used after that.
    connect(source, &QAction::changed, button, [button, source] {
      button->setEnabled(source->isEnabled());
      button->setToolTip(source->text().remove(QLatin1Char('&')));
    });
  }
  toolbar->addSeparator();
  toolbar->addAction(pluginAction_);
}

void ViewerWindow::buildHelpMenu() {
  QMenu* help = menuBar()->addMenu(tr("&Help"));
  shortcutsAction_ = help->addAction(tr("&Keyboard shortcuts"), this, [this] {
    QMessageBox box(QMessageBox::Information, tr("Keyboard shortcuts"), shortcutsText(), QMessageBox::Close, this);
    box.setTextFormat(Qt::RichText);
    box.exec();
  });
  shortcutsAction_->setShortcut(QKeySequence::HelpContents);
}

QString ViewerWindow::shortcutsText() {
  // These rows are written by hand and not read from the actions. A shortcut changed in one of the
  // build methods has to be changed here as well. The texts are escaped below, since the box shows
  // them as rich text.
  const std::pair<const char*, const char*> rows[] = {
      {"Left / Right", "previous / next time point of this slice location"},
      {"Up / Down", "previous / next slice location, same time point"},
      {"Page Up / Page Down", "10 time points back / on"},
      {"Home / End", "first / last time point"},
      {"Wheel", "time points; with Ctrl: zoom about the cursor"},
      {"Right-drag", "window (sideways) and level (up and down)"},
      {"F5 to F8", "window and level presets: data, high contrast, low contrast, enhancing tissue"},
      {"Ctrl+1, Ctrl+0", "zoom 1:1 (one screen pixel per image pixel), zoom to fit"},
      {"Ctrl+B", "subtraction: each image minus its slice location's baseline (display only)"},
      {"Middle-drag, or left-drag on empty space", "pan"},
      {"S, R, O, P", "select, rectangle, oval, pencil tool"},
      {"Click, Shift+click", "select an ROI, add it to or take it from the selection"},
      {"Double-click an ROI, Ctrl+I", "ROI information: rename it and its copies"},
      {"Delete", "delete the selected ROIs"},
      {"Ctrl+Z / Ctrl+Shift+Z", "undo / redo"},
      {"Ctrl+P", "the vantrel plug-in's control window"},
      {"Ctrl+O, Ctrl+Shift+O, Ctrl+D", "open a folder, a file, the demo series"},
      {"Ctrl+S, Ctrl+Shift+S", "save ROIs (to the last file once there is one), save them as"},
      {"Ctrl+W, Ctrl+Q", "close the window, quit"},
  };
  QString html = QStringLiteral("<table cellspacing=4>");
  for (auto [keys, what] : rows) {
    html += QStringLiteral("<tr><td><b>%1</b></td><td>%2</td></tr>")
                .arg(QString::fromUtf8(keys).toHtmlEscaped(), QString::fromUtf8(what).toHtmlEscaped());
  }
  return html + QStringLiteral("</table>");
}

// Looks the tool up by the number stored with each action, and returns null when no action carries
// it.
QAction* ViewerWindow::toolAction(RoiTool tool) const {
  for (QAction* action : tools_->actions()) {
    if (action->data().toInt() == static_cast<int>(tool)) return action;
  }
  return nullptr;
}

void ViewerWindow::updateEnabled() {
  for (QAction* action : viewerActions_) action->setEnabled(viewer_ != nullptr);
  imageSlider_->setEnabled(viewer_ != nullptr);
  sliceSelector_->setEnabled(viewer_ != nullptr);
}

// Sets slider, slice box and time label from the canvas. Both controls are blocked until the
// method returns; otherwise setRange or setValue would send valueChanged, and the canvas would be
// asked for an image half-way through.
void ViewerWindow::syncNavigation() {
  const QSignalBlocker blockSlider(imageSlider_);
  const QSignalBlocker blockSlice(sliceSelector_);
  SeriesPosition at;
  if (viewer_) at = SliceTimeIndex(*viewer_).position(canvas_->displayedImage());
  // The range goes first, since a value outside the old range would be cut to it. Five time points
  // give 0 to 4, and time index 2 reads "Time 3 of 5". With no time points the range is 0 to 0.
  imageSlider_->setRange(0, std::max(0, at.timeCount - 1));
  imageSlider_->setValue(at.time);
  sliceSelector_->setRange(1, std::max(1, at.sliceCount));
  sliceSelector_->setValue(at.slice + 1);
  sliceSelector_->setSuffix(tr(" of %1").arg(std::max(1, at.sliceCount)));
  timeLabel_->setText(tr("Time %1 of %2").arg(at.time + 1).arg(at.timeCount));
}

QString ViewerWindow::statusText() const { return status_->text(); }

QString ViewerWindow::roiReadOut() const { return roiStatus_->text(); }

void ViewerWindow::updateStatus() {
  // Cleared before the early returns, so that no figures of an ROI shown earlier remain beside
  // another image or none.
  roiStatus_->clear();
  if (!viewer_ || viewer_->pixList().empty()) {
    status_->setText(viewer_ ? tr("No image") : tr("No series open"));
    return;
  }
  const SeriesImage* shown = displayedImage();
  if (!shown) {
    status_->setText(tr("No image"));
    return;
  }
  const int k = canvas_->displayedImage();
  const SeriesImage& image = *shown;
  const SeriesPosition at = SliceTimeIndex(*viewer_).position(k);
  // The image number is the series index, from 0, while slice and time count from 1. The first of
  // 120 images therefore reads "Image 0 [0–119]" with slice 1 and time 1.
  QString text = tr("Image %1 [0–%2]   slice %3 of %4, time %5 of %6   location %7 mm   %8 s")
                     .arg(k)
                     .arg(canvas_->imageCount() - 1)
                     .arg(at.slice + 1)
                     .arg(at.sliceCount)
                     .arg(at.time + 1)
                     .arg(at.timeCount)
                     .arg(number(image.sliceLocation(), 2), number(image.info().acquisitionTime, 1));
  // Zoom as screen pixels per image pixel (100% is 1:1), and whether the image is fitted.
  text += tr("   W %1 L %2   zoom %3%%4")
              .arg(level(canvas_->windowWidth()), level(canvas_->windowLevel()))
              .arg(static_cast<int>(std::lround(canvas_->pixelScale() * 100)))
              .arg(canvas_->zoom() == 1.0 ? tr(" (fitted)") : QString());
  if (const auto pixel = canvas_->cursorPixel()) {
    text += tr("   pixel (%1, %2) = %3").arg(pixel->column).arg(pixel->row).arg(number(pixel->value, 1));
  }
  const QString modification = history_->planeModification(static_cast<std::size_t>(k));
  if (!modification.isEmpty()) text += tr("   MODIFIED by %1").arg(modification);
  if (const int base = canvas_->subtractedImage(); base >= 0)
    text += tr("   shown minus image %1 (display only)").arg(base);
  // An unmodified image gets an empty notice, which takes away the one left by a modified image
  // shown before.
  canvas_->setNotice(modification.isEmpty() ? QString()
                                            : tr("Image %1 is modified by %2: its pixels are not the acquired values, "
                                                 "and so are its figures. Ctrl+Z brings them back.")
                                                  .arg(k)
                                                  .arg(modification));
  if (planes_) {
    if (const QString planes = planes_->statusText(); !planes.isEmpty()) text += QStringLiteral("   ") + planes;
  }
  status_->setText(text);
  status_->setToolTip(text);

  // The selected ROI of this image, with its figures (none while its pixels are not in
  // memory: a file that could not be read again).
  const auto selected = viewer_->selectedROIs();
  if (const RoiList* rois = image.hasPlane() ? displayedRois() : nullptr) {
    for (const RoiPtr& roi : *rois) {
      // Goes by the order of the image's list, not by the order of selecting. With several ROIs
      // selected, the first one found is read out and the loop ends.
      if (!roi || std::find(selected.begin(), selected.end(), roi) == selected.end()) continue;
      const RoiStatisticsRow row = roiStatistics(*roi, image, k);
      // Named as the curves and the image name it: "NAME (2)" where families share a name.
      const std::vector<SliceFamily> slice = sliceFamilies(*viewer_, families_);
      const SliceFamily* family = findFamily(slice, families_.familyOf(roi));
      const QString name = family                ? family->label
                           : roi->name().empty() ? tr("(unnamed)")
                                                 : QString::fromStdString(roi->name());
      // The mean is missing when the ROI holds no finite value, and the line then gives the pixel
      // count alone. A mean without a standard deviation is shown with SD 0.0.
      roiStatus_->setText(row.mean ? tr("%1: mean %2, SD %3, %4 px, %5 mm²")
                                         .arg(name, number(*row.mean, 1), number(row.sd.value_or(0.0), 1))
                                         .arg(row.pixelCount)
                                         .arg(number(row.areaMm2, 1))
                                   : tr("%1: %2 px, no finite value").arg(name).arg(row.pixelCount));
      break;
    }
  }
}

// Builds the rows in a vector first and then sizes the table to fit. The facts of the series come
// first; those of the image follow only if one is displayed. Without a viewer the table is left
// empty.
void ViewerWindow::updateInfo() {
  infoTable_->setRowCount(0);
  if (!viewer_) return;
  const int k = canvas_->displayedImage();
  const SeriesPosition at = SliceTimeIndex(*viewer_).position(k);
  std::vector<std::pair<QString, QString>> rows = {
      {tr("Patient's name"), orNone(personName(facts_.patientName))},
      {tr("Patient ID"), orNone(facts_.patientId)},
      {tr("Patient's birth date"), orNone(dicomDate(facts_.patientBirthDate))},
      {tr("Study description"), orNone(facts_.studyDescription)},
      {tr("Study date"), orNone(dicomDate(facts_.studyDate))},
      {tr("Series description"), facts_.description},
      {tr("Series Number"), orNone(facts_.seriesNumber)},
      {tr("Series Instance UID"), orNone(facts_.uid)},
      {tr("Read from"), facts_.source.isEmpty() ? tr("(made in memory)") : facts_.source},
      {tr("Images"), QString::number(viewer_->pixList().size())},
      {tr("Slice locations"), QString::number(at.sliceCount)},
  };
  if (const SeriesImage* shown = displayedImage()) {
    const SeriesImage& image = *shown;
    const ImageInfo& info = image.info();
    rows.insert(rows.end(),
                {
                    {tr("Image (series index)"), QString::number(k)},
                    {tr("Slice, time point"),
                     tr("%1 of %2, %3 of %4").arg(at.slice + 1).arg(at.sliceCount).arg(at.time + 1).arg(at.timeCount)},
                    {tr("File"), info.file.empty() ? tr("(made in memory)") : QString::fromStdString(info.file)},
                    {tr("Frame"), QString::number(info.frame)},
                    {tr("Instance Number"), QString::number(info.instanceNumber)},
                    {tr("Slice location"), tr("%1 mm").arg(number(image.sliceLocation(), 2))},
                    {tr("Acquisition time"), tr("%1 s from the first image").arg(number(info.acquisitionTime, 2))},
                    {tr("Size"), tr("%1 × %2 pixels").arg(image.pwidth()).arg(image.pheight())},
                    {tr("Pixel spacing"),
                     tr("%1 × %2 mm").arg(number(image.pixelSpacingX(), 4), number(image.pixelSpacingY(), 4))},
                    {tr("Origin"), tr("(%1, %2) mm").arg(number(image.originX(), 2), number(image.originY(), 2))},
                });
  }
  infoTable_->setRowCount(static_cast<int>(rows.size()));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    // The table takes ownership of the items given to it, and setRowCount(0) deletes them at the
    // next update.
    infoTable_->setItem(static_cast<int>(r), 0, new QTableWidgetItem(rows[r].first));
    auto* value = new QTableWidgetItem(rows[r].second);
    value->setToolTip(rows[r].second);
    infoTable_->setItem(static_cast<int>(r), 1, value);
  }
  infoTable_->resizeColumnToContents(0);
}

// Marks the planes that the history knows as modified before the cache is trimmed. A plane dropped
// from memory has to be read from its file again, which does not hold the change, so trimming
// first would lose it.
void ViewerWindow::trimPlanes() {
  if (!planes_) return;
  for (std::size_t k = 0; k < viewer_->pixList().size(); ++k) {
    if (!history_->planeModification(k).isEmpty()) planes_->keepModified(k);
  }
  planes_->trim();
}

// Reads planes through the cache, either its full set or what ensureRead covers. Without a cache
// there is nothing to read, and that counts as success. The status line is renewed even after a
// failure, since it carries the cache's own message.
Status ViewerWindow::readPlanes(bool all) {
  if (!planes_) return {};
  Status read = all ? planes_->ensureAll() : planes_->ensureRead();
  updateStatus();
  return read;
}

// Runs after the canvas has changed its image. The index is kept in lastShown_, to which refresh()
// returns when a later image cannot be read.
void ViewerWindow::imageShown() {
  if (viewer_) lastShown_ = viewer_->imageView().curImage();
  trimPlanes();
  syncNavigation();
  updateStatus();
  updateInfo();
  if (!viewer_) return;
  // The curves follow the displayed slice location, and mark the displayed time point.
  const SeriesImage* shown = displayedImage();
  // An exact comparison is enough, because curvesSlice_ is a copy of such a value and not
  // computed. A step in time at the same location only moves the mark; a step to another location
  // has the curves and the list built again.
  if (shown && shown->sliceLocation() != curvesSlice_) {
    curvesSlice_ = shown->sliceLocation();
    refreshFamilies();
  } else {
    curves_->markImage(viewer_.get());
  }
}

void ViewerWindow::runScriptWithAlerts(const QString& path) {
  // The application is given only the path, so this window becomes the front one before the script
  // starts.
  makeFront();
  // A refused script ran not a line; one that stopped kept what it did before.
  if (const Status ran = app_.runScriptFile(path); !ran)
    app_.alert(ran.error().status == kExitScriptStopped ? tr("The script did not run to its end")
                                                        : tr("The script was not run"),
               QString::fromStdString(ran.error().message));
}

void ViewerWindow::updateDoubtful() {
  doubtful_->refresh(viewer_.get());
  const std::size_t n = doubtful_->copies().size();
  // A dock's title is also its tab, so the count, as in "Doubtful copies (3)", can be read while
  // another dock is in front.
  doubtfulDock_->setWindowTitle(n ? tr("Doubtful copies (%1)").arg(n) : tr("Doubtful copies"));
}

// Brings the whole window into line with the viewer after changes that did not come through the
// canvas, such as a script, a command or an undo. The planes come first, because the canvas and
// the ROI figures need the pixels. The canvas follows, since the parts after it ask it which image
// is displayed.
void ViewerWindow::refresh() {
  const ScriptRecorder* recorder = app_.recorderOf(this);
  recordAction_->setChecked(app_.recorderOf(nullptr) != nullptr);
  recordAction_->setText(app_.recorderOf(nullptr) ? tr("Stop &recording") : tr("&Record script…"));
  recording_->setVisible(recorder != nullptr);
  if (recorder) recording_->setText(tr("● Recording %1").arg(QFileInfo(recorder->path()).fileName()));
  // A script or a command may have shown an image whose planes are not in memory; when
  // they cannot be read again, the image shown before stays.
  if (planes_) {
    if (const Status shown = planes_->ensureShown(); !shown) {
      statusBar()->showMessage(tr("Cannot show that image: %1").arg(QString::fromStdString(shown.error().message)),
                               20000);
      viewer_->setDisplayedImage(lastShown_);
    }
    // Read back from the viewer, so it holds the new image if its planes could be had and the
    // earlier one if not.
    lastShown_ = viewer_->imageView().curImage();
    trimPlanes();
  }
  canvas_->refresh();
  syncNavigation();
  updateStatus();
  updateInfo();
  updateDoubtful();
  // The curves are redrawn for the displayed slice location, which a script may have
  // changed without the canvas knowing.
  if (const SeriesImage* shown = displayedImage()) curvesSlice_ = shown->sliceLocation();
  refreshFamilies();
}

// Does nothing on success, so a caller can pass the result of an operation straight in without
// testing it.
void ViewerWindow::reportError(const QString& title, const Status& status) {
  if (!status) app_.alert(title, QString::fromStdString(status.error().message));
}

// Host and application each hear which viewer is in front. Actions that take no window as argument
// rely on this having been called just before.
void ViewerWindow::makeFront() {
  if (!viewer_) return;
  app_.host().viewers().bringToFront(viewer_);
  app_.frontChanged(this);
}

// Opens what endCommand closes. The cache is held from here until endCommand lets go of it, so
// each call needs its counterpart, also when the command itself fails.
void ViewerWindow::beginCommand(bool everyPlane) {
  if (planes_) planes_->hold(true);
  history_->beginCommand(everyPlane);
}

// Makes the ROIs a command has just added members of the family they were copied from. The map
// holds the ROIs known before the command with their names, so an ROI missing from it is new.
void ViewerWindow::joinCopies(const std::map<const ROI*, std::string>& before) {
  if (!viewer_) return;
  // The ROIs the command added are copies of the selected ROI of the displayed image.
  std::set<const ROI*> rois;
  for (const auto& [roi, name] : before) rois.insert(roi);
  RoiPtr source;
  if (const RoiList* shown = displayedRois()) {
    for (const RoiPtr& roi : *shown) {
      // The source must be on the displayed image, selected, and older than the command. The last
      // test keeps a new copy from being taken for the source, and makes the before.at() below
      // sure to find its entry.
      if (roi && viewer_->isSelected(roi) && before.count(roi.get())) {
        source = roi;
        break;
      }
    }
  }
  if (!source) return;
  // The qualifier is needed: without it the name would mean this method and not the free function.
  vantrel::joinCopies(*viewer_, *source, rois, before.at(source.get()));
  const int family = families_.familyOf(source);
  int stacked = 0;  // images where a new copy lands on one of the family's ROIs
  for (const RoiList& list : viewer_->roiList()) {
    // An image counts as stacked when it has both an old and a new member of the family. One old
    // and one new ROI add 1; two new ones on an image that had none add 0.
    bool landed = false, there = false;
    for (const RoiPtr& roi : list) {
      if (!roi || families_.familyOf(roi) != family) continue;
      (before.count(roi.get()) ? there : landed) = true;
    }
    stacked += landed && there;
  }
  if (stacked > 0) {
    const std::vector<SliceFamily> all = seriesFamilies(*viewer_, families_);
    const SliceFamily* named = findFamily(all, family);
    // Only stored here. endCommand shows it after the step is closed and the title updated.
    stackWarning_ = tr("The propagation put copies of %1 on %2 image(s) that already had one of its copies: they "
                       "are stacked, as the plug-in does. Its curve takes the latest ROI on each image; Edit > Undo "
                       "takes this run back.")
                        .arg(named ? named->label : tr("(unnamed)"))
                        .arg(stacked);
  }
}

// Closes a command: joins new ROIs to their family if asked, ends the undo step, lets go of the
// planes and trims them. The joining comes before the step ends, so that what it changes belongs
// to the same step and one undo takes back both.
void ViewerWindow::endCommand(const QString& text, bool joinNewRois) {
  if (!viewer_) return;
  if (joinNewRois) {
    std::map<const ROI*, std::string> before;
    // The committed state still describes the lists as they were before the command, so it has to
    // be read before history_->endCommand below.
    for (const auto& list : *history_->committed().lists) {
      for (const RoiState& s : list) before.emplace(s.roi.get(), s.name);
    }
    joinCopies(before);
  }
  history_->endCommand(text);
  // Released before trimPlanes, so that trimming is no longer held back by the command.
  if (planes_) planes_->hold(false);
  trimPlanes();
  updateTitle();
  if (!stackWarning_.isEmpty()) {
    // Takes the text and empties the member in one go, so a warning is shown once and not again
    // after the next command.
    const QString warning = std::exchange(stackWarning_, QString());
    // Told without stopping the user: the curves dock keeps saying it while it holds.
    statusBar()->showMessage(warning, 20000);
  }
}

void ViewerWindow::showRoiInformation(const RoiPtr& roi) {
  if (!viewer_ || !roi) return;
  const SeriesImage* shown = displayedImage();
  if (!shown) return;
  // Counts the ROI itself too, hence the minus one below: 5 members are 4 copies. The test for
  // zero there matters because the count is unsigned and would wrap round to a huge number.
  const std::size_t copies = families_.members(*viewer_, families_.familyOf(roi)).size();
  RoiInfoDialog dialog(*roi, *shown, canvas_->displayedImage(), copies > 0 ? copies - 1 : 0, this);
  if (dialog.exec() != QDialog::Accepted) return;
  editRoi(roi, dialog.name(), dialog.comments());
}

// The name belongs to the family and goes to each member; the comments belong to this ROI alone.
// The ROIs are changed before the history records them, and the step is called a rename whenever
// the name differs, even if the comments changed too.
void ViewerWindow::editRoi(const RoiPtr& roi, const std::string& name, const std::string& comments) {
  if (!viewer_ || !roi) return;
  const bool renamed = roi->name() != name;
  if (renamed) {
    for (const RoiPtr& member : families_.members(*viewer_, families_.familyOf(roi))) member->setName(name);
  }
  roi->setComments(comments);
  history_->record(renamed ? tr("Rename ROI") : tr("Edit ROI comments"));
  record([renamed](ScriptRecorder& recorder, const ViewerController& viewer) {
    recorder.unrecordable(viewer, renamed ? tr("Rename ROI") : tr("Edit ROI comments"));
  });
  viewer_->needsDisplayUpdate();
  refreshFamilies();
  updateStatus();
}

// Returns whether closing may go on. Saving answers with its own result, so a save that reports
// failure keeps the window open. Cancel, or closing the box, falls to the default case and does
// the same.
bool ViewerWindow::settleUnsavedRois() {
  QMessageBox box(
      QMessageBox::Question, tr("Unsaved ROIs"),
      tr("The ROIs of “%1” have changed since they were last saved or loaded.")
          .arg(titleNumber_ > 1 ? QStringLiteral("%1 (%2)").arg(seriesTitle_).arg(titleNumber_) : seriesTitle_),
      QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel, this);
  box.setInformativeText(tr("Save them before the window closes?"));
  box.setDefaultButton(QMessageBox::Save);
  box.setWindowModality(Qt::WindowModal);
  switch (box.exec()) {
    case QMessageBox::Save:
      return files_->saveRoisToLastFile();
    case QMessageBox::Discard:
      return true;
    default:
      return false;
  }
}

// The question about unsaved ROIs comes first, while closing can still be called off. After it the
// recording is stopped, size and docks are stored for the next window's constructor, and the
// viewer is given up.
void ViewerWindow::closeEvent(QCloseEvent* event) {
  if (viewer_ && history_->roisUnsaved() && !settleUnsavedRois()) {
    event->ignore();
    return;
  }
  if (app_.recorderOf(this)) reportError(tr("Cannot write the script"), app_.stopRecording());
  QSettings settings;
  settings.setValue(QStringLiteral("viewer/size"), size());
  settings.setValue(QStringLiteral("viewer/docks"), saveState());
  // Emptying viewer_ first means that a signal arriving during the steps below finds no viewer and
  // returns. The local pointer keeps the viewer alive until the host has closed it, after
  // application, canvas and history have let go.
  if (ViewerPtr closing = std::move(viewer_)) {
    app_.forgetViewer(closing.get());
    canvas_->setViewer(nullptr);
    history_->setViewer(nullptr);
    app_.host().viewers().close(closing);  // posts "CloseViewerNotification"
  }
  event->accept();
}

// Qt sends ActivationChange both when the window becomes active and when it stops being so. The
// second test picks the first case, so that a window losing the focus does not push itself to the
// front.
void ViewerWindow::changeEvent(QEvent* event) {
  if (event->type() == QEvent::ActivationChange && isActiveWindow()) makeFront();
  QMainWindow::changeEvent(event);
}

// The base class lays the docks out first, so that fitDock measures their new widths. Qt makes the
// tab bars of tabbed docks itself, so they are looked up and set anew at each resize, which also
// reaches one made since the last.
void ViewerWindow::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  fitDock();
  // A click on a dock's tab leaves the keys with the image, so that the arrows step.
  // The docks' tabs keep their whole titles: in a narrow dock they scroll rather than cut.
  for (QTabBar* bar : findChildren<QTabBar*>()) {
    bar->setFocusPolicy(Qt::NoFocus);
    bar->setElideMode(Qt::ElideNone);
    bar->setUsesScrollButtons(true);
  }
}

void ViewerWindow::fitDock() {
  // In a small window the image keeps most of the width.
  if (!curvesDock_->isVisible() || curvesDock_->isFloating()) return;
  // A window 1000 pixels wide allows 400: a dock of 450 is brought down to that, one of 300 is
  // left as it is. A hidden or floating dock takes no width from the image and is passed over
  // above.
  const int most = static_cast<int>(width() * kMaxDockShare);
  if (curvesDock_->width() > most) resizeDocks({curvesDock_}, {most}, Qt::Horizontal);
}

}  // namespace vantrel
