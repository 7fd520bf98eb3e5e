#pragma once

// The desktop host: its Host (viewers, notifications, alerts), the plug-in loaded into
// it, and the viewer windows.

#include <QList>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "analysis/match_confidence.h"
#include "base/error.h"
#include "host/host.h"
#include "plugin/vantrelFilter.h"
#include "viewer/qt_controls.h"

class QWidget;

namespace vantrel {

class ScriptRecorder;
class ViewerWindow;
struct SeriesFacts;
struct Script;

/// The one theme of every window: dark chrome around the dark image and curves.
void applyDarkTheme();

class ViewerApp : public QObject {
  Q_OBJECT

 public:
  /// `alerts` shows the plug-in's and the viewer's alerts and must outlive the app.
  explicit ViewerApp(AlertPresenter& alerts);
  ~ViewerApp() override;

  Host& host() { return host_; }
  vantrelFilter& filter() { return filter_; }

  /// A new, empty viewer window, shown.
  ViewerWindow* newWindow();
  /// Shows `viewer` in `into` when that window is empty, else in a new window; the
  /// viewer becomes the front-most.
  ViewerWindow* showViewer(ViewerPtr viewer, const SeriesFacts& facts, ViewerWindow* into = nullptr);
  /// The built-in phantom series.
  ViewerWindow* openDemo(ViewerWindow* into = nullptr);
  /// A DICOM file or folder, with a progress dialog that can cancel the loading; asks
  /// which series when there are several. Null, with an alert, when it fails (no alert
  /// when cancelled).
  ViewerWindow* openSeries(const QString& path, ViewerWindow* into = nullptr);

  /// Plugins > vantrel: runs the filter, whose control window floats beside the
  /// front-most viewer where it covers none of it, or where the user last moved it.
  void runPlugin();
  /// The control window of the latest run, or null.
  QtWindow* controlWindow();
  /// The front-most viewer changed to `window`'s: the control window shows that viewer's
  /// offset read-out (each viewer keeps its own) and stays above that window only.
  void frontChanged(ViewerWindow* window);
  /// A viewer window closes: its read-out goes with it.
  void forgetViewer(const ViewerController* viewer);

  /// File > Quit: closes the viewer windows one by one, each asking about unsaved ROIs;
  /// stops at the first the user keeps open. False when one stays open.
  bool closeAllViewers();

  /// Tools > Record script: records the front-most viewer and the control window into
  /// `path` (written after every line, so that nothing is lost). Fails when there is no
  /// viewer or the file cannot be written.
  Status startRecording(const QString& path);
  /// Ends the recording, writing the script a last time.
  Status stopRecording();
  /// The recorder, while `window` is the recorded viewer's (any window for null).
  ScriptRecorder* recorderOf(const ViewerWindow* window);
  /// Writes the recording after a new line; a failure is told when it stops.
  void recorded();

  /// Tools > Run script: reads and checks the script file, then runs it on the front-most
  /// viewer and the control window (opened when there is none) as one undoable step. The
  /// problems found, or the line the script stopped at, when it did not run to its end.
  Status runScriptFile(const QString& path);
  Status runScript(const Script& script, const QString& name);

  /// Redraws every viewer from its model; runs after every action of the control window.
  void refreshViewers();
  /// Open windows, in the order they were opened.
  std::vector<ViewerWindow*> windows() const;
  /// The window of the front-most viewer, or null.
  ViewerWindow* frontWindow();
  /// What the last open or load reported besides errors (skipped files, cancel).
  const QString& lastNotice() const { return lastNotice_; }

  /// Shows an alert through the host's presenter.
  void alert(const QString& title, const QString& message);

 private:
  bool beforeCommand(Control& sender);
  void afterCommand(Control& sender);
  /// Keeps a new window on screen, clear of the control window when there is room.
  void placeWindow(ViewerWindow* window, const ViewerWindow* after);
  /// Numbers windows whose titles would be the same.
  void numberTitles();
  /// Puts the control window beside the front-most viewer, wholly on its screen, as tall
  /// as the screen allows (its contents scroll in a small one).
  void placeControlWindow(QWidget* w);
  /// Keeps the read-out of the viewer a command acted on, cleared when its ROIs are gone.
  void keepReadOut(Control& sender);
  void showReadOut(const ViewerController* viewer);

  struct ReadOut {
    QString offset;
    QString detail;
  };

  Host host_;
  QtWindowLoader loader_;
  QPointer<ViewerWindow> commandWindow_;  // the viewer window a running command acts on
  // Judges each motion-corrected step of the running command and keeps it on its copy.
  std::unique_ptr<MatchQualityRecorder> matchRecorder_;
  std::unique_ptr<ScriptRecorder> recorder_;
  QPointer<ViewerWindow> recordedWindow_;
  Status recordError_;
  std::optional<QPoint> placedAt_;   // where the control window was put
  std::optional<QPoint> userPlace_;  // where the user moved it
  vantrelFilter filter_;
  QList<QPointer<ViewerWindow>> windows_;
  std::map<const ViewerController*, ReadOut> readOuts_;  // removed when the viewer's window closes
  QString lastNotice_;
};

}  // namespace vantrel
