#pragma once

// One viewer window of the desktop host: the image view, slice and time navigation, the
// status line, the ROI tools, undo and redo, the curves and image-information docks
// and the menus.

#include <QMainWindow>
#include <QString>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"
#include "host/viewer_controller.h"
#include "viewer/image_canvas.h"
#include "viewer/plane_cache.h"
#include "viewer/roi_families.h"

class QAction;
class QActionGroup;
class QDockWidget;
class QLabel;
class QSlider;
class QSpinBox;
class QTableWidget;
class QToolBar;

namespace vantrel {

class CurvesPanel;
class DoubtfulList;
class EditHistory;
class FileActions;
class RoiListDock;
class ScriptRecorder;
class ViewerApp;

/// What a window tells about its series besides the images.
struct SeriesFacts {
  QString description;  // Series Description, or what stands for it
  QString uid;          // Series Instance UID, empty when unknown
  QString source;       // the file or folder it was read from, empty for the demo
  // As the files have them (empty when they do not): for the title and the panel.
  QString seriesNumber;
  QString patientName;  // as stored, "Family^Given"
  QString patientId;
  QString patientBirthDate;  // as stored, YYYYMMDD
  QString studyDescription;
  QString studyDate;  // as stored, YYYYMMDD
};

class ViewerWindow : public QMainWindow {
  Q_OBJECT

 public:
  /// An empty window, or one showing `viewer`; the app registers the viewer.
  ViewerWindow(ViewerApp& app, ViewerPtr viewer, const SeriesFacts& facts);
  ~ViewerWindow() override;

  const ViewerPtr& viewer() const { return viewer_; }
  /// Shows a viewer in an empty window.
  void setViewer(ViewerPtr viewer, const SeriesFacts& facts);
  /// The title without the program's name: series description and image count.
  const QString& seriesTitle() const { return seriesTitle_; }
  /// Adds " (n)" to the title, so that windows of one series can be told apart.
  void setTitleNumber(int number);
  const SeriesFacts& facts() const { return facts_; }

  ImageCanvas* canvas() const { return canvas_; }
  CurvesPanel* curves() const { return curves_; }
  /// The time points of the displayed slice location.
  QSlider* imageSlider() const { return imageSlider_; }
  /// The slice location, counted from 1.
  QSpinBox* sliceSelector() const { return sliceSelector_; }
  QDockWidget* curvesDock() const { return curvesDock_; }
  QDockWidget* infoDock() const { return infoDock_; }
  /// The ROI list: every ROI by family.
  RoiListDock* roiList() const { return roiList_; }
  QDockWidget* roiListDock() const { return roiListDock_; }
  /// The doubtful copies; a click shows the copy's image with it selected.
  DoubtfulList* doubtfulList() const { return doubtful_; }
  QDockWidget* doubtfulDock() const { return doubtfulDock_; }
  QTableWidget* infoTable() const { return infoTable_; }
  /// The status line as it reads now.
  QString statusText() const;
  /// The selected ROI's figures in the status bar, empty without one.
  QString roiReadOut() const;
  QAction* pluginAction() const { return pluginAction_; }
  QAction* toolAction(RoiTool tool) const;
  QAction* undoAction() const { return undoAction_; }
  QAction* redoAction() const { return redoAction_; }
  QAction* shortcutsAction() const { return shortcutsAction_; }
  /// View > Subtraction: each image shown minus its slice location's baseline image.
  QAction* subtractionAction() const { return subtractionAction_; }
  /// Tools > Record script (checked while recording) and Tools > Run script.
  QAction* recordAction() const { return recordAction_; }
  QAction* runScriptAction() const { return runScriptAction_; }
  /// Runs a script file as Tools > Run script does, telling problems in an alert.
  void runScriptWithAlerts(const QString& path);
  EditHistory& history() const { return *history_; }
  RoiFamilies& families() { return families_; }

  /// The File menu's jobs: the ROI documents, the exports, opening series.
  FileActions& files() const { return *files_; }
  /// Tells `error` in an alert titled `title`, when there is one.
  void reportError(const QString& title, const Status& status);
  /// Writes what the user did to the script being recorded, when this window's viewer is
  /// the one recorded: `line` tells the recorder.
  void record(const std::function<void(ScriptRecorder& recorder, const ViewerController& viewer)>& line);

  /// Before and after a plug-in command on this window's viewer: the command becomes one
  /// undoable step named `text`, and the copies it made join the selected ROI's family.
  void beginCommand(bool everyPlane = false);
  /// `joinNewRois` false: the caller has put the command's new ROIs in families itself.
  void endCommand(const QString& text, bool joinNewRois = true);
  /// The ROIs not in `before` (each ROI there with its name then) join the family of the
  /// displayed image's selected ROI that was (the copies a propagation made of it).
  void joinCopies(const std::map<const ROI*, std::string>& before);

  /// The ROI information dialog of `roi`: renaming renames its copies with it.
  void showRoiInformation(const RoiPtr& roi);
  /// Renames `roi` and every copy of it, and sets its comments; one undoable step.
  void editRoi(const RoiPtr& roi, const std::string& name, const std::string& comments);

  /// Redraws from the viewer model: image, ROIs, navigation, status line and curves.
  void refresh();
  /// The planes what is about to run reads, in memory: the shown slice location and those
  /// with ROIs, or with `all` every one; else why not (a file changed or gone).
  Status readPlanes(bool all = false);
  /// The viewer's planes in memory and not; null without a series.
  PlaneCache* planes() const { return planes_.get(); }
  /// The keyboard shortcuts, as Help > Keyboard shortcuts lists them.
  static QString shortcutsText();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  // The window's parts, built in this order.
  void buildNavigation();
  void buildStatusBar();
  void buildDocks();
  void buildMenus();
  void buildEditMenu();
  void buildViewMenu();
  /// The ROI tools and the script recorder; the toolbar starts with the tools.
  QToolBar* buildToolsMenu();
  void buildPluginsMenu();
  /// The toolbar's undo, redo and plug-in buttons after the tools.
  void finishToolbar(QToolBar* toolbar);
  void buildHelpMenu();
  void connectNavigation();
  void connectEdits();
  void connectRoiList();
  /// The views of the ROI families: the curves and the ROI list.
  void refreshFamilies();

  /// The displayed image, and its ROIs; null without one.
  const SeriesImage* displayedImage() const;
  const RoiList* displayedRois() const;
  void updateStatus();
  void updateInfo();
  void updateTitle();
  /// The doubtful copies' list, and its tab's title with their number.
  void updateDoubtful();
  void syncNavigation();
  void updateEnabled();
  void makeFront();
  void imageShown();
  /// After a step or a command: the planes modified stay, the others down to the budget.
  void trimPlanes();
  /// Asks what to do with unsaved ROIs; false when the user cancels.
  bool settleUnsavedRois();
  void fitDock();

  ViewerApp& app_;
  ViewerPtr viewer_;
  std::unique_ptr<PlaneCache> planes_;
  std::int32_t lastShown_ = 0;  // the image shown last with its planes in memory
  SeriesFacts facts_;
  QString seriesTitle_;
  int titleNumber_ = 1;
  RoiFamilies families_;
  EditHistory* history_ = nullptr;
  FileActions* files_ = nullptr;
  ImageCanvas* canvas_ = nullptr;
  QSlider* imageSlider_ = nullptr;
  QSpinBox* sliceSelector_ = nullptr;
  QLabel* timeLabel_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* roiStatus_ = nullptr;
  CurvesPanel* curves_ = nullptr;
  QDockWidget* curvesDock_ = nullptr;
  QDockWidget* infoDock_ = nullptr;
  RoiListDock* roiList_ = nullptr;
  QDockWidget* roiListDock_ = nullptr;
  DoubtfulList* doubtful_ = nullptr;
  QDockWidget* doubtfulDock_ = nullptr;
  QTableWidget* infoTable_ = nullptr;
  QActionGroup* tools_ = nullptr;
  QAction* pluginAction_ = nullptr;
  QAction* undoAction_ = nullptr;
  QAction* redoAction_ = nullptr;
  QAction* shortcutsAction_ = nullptr;
  QAction* subtractionAction_ = nullptr;
  int baselineTime_ = 0;  // the subtraction's baseline time point, from 0
  QAction* recordAction_ = nullptr;
  QAction* runScriptAction_ = nullptr;
  QLabel* recording_ = nullptr;
  QList<QAction*> viewerActions_;  // enabled only while a viewer is shown
  double curvesSlice_ = 0.0;       // slice location the curves were made for
  QString stackWarning_;           // copies a command stacked on copies of their family
};

}  // namespace vantrel
