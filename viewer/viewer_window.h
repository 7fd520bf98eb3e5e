#pragma once

// One viewer window of the desktop host: the image view, the image slider, the status
// line, the ROI tools, the curves dock and the menus.

#include <QMainWindow>
#include <QString>
#include <optional>
#include <string>

#include "host/viewer_controller.h"
#include "viewer/image_canvas.h"

class QAction;
class QActionGroup;
class QDockWidget;
class QLabel;
class QSlider;

namespace vantrel {

class CurvesPanel;
class ViewerApp;

class ViewerWindow : public QMainWindow {
  Q_OBJECT

 public:
  /// An empty window, or one showing `viewer`; the app registers the viewer.
  ViewerWindow(ViewerApp& app, ViewerPtr viewer, const QString& title);
  ~ViewerWindow() override;

  const ViewerPtr& viewer() const { return viewer_; }
  /// Shows a viewer in an empty window.
  void setViewer(ViewerPtr viewer, const QString& title);

  ImageCanvas* canvas() const { return canvas_; }
  CurvesPanel* curves() const { return curves_; }
  QSlider* imageSlider() const { return imageSlider_; }
  /// The status line as it reads now.
  QString statusText() const;
  QAction* pluginAction() const { return pluginAction_; }
  QAction* toolAction(RoiTool tool) const;

  /// Writes the viewer's ROIs as an ROI document; an error message when it cannot.
  std::optional<std::string> saveRois(const QString& path);
  /// Replaces the viewer's ROIs by the document's; a refused document changes nothing.
  std::optional<std::string> loadRois(const QString& path);
  /// Writes the ROI statistics as CSV.
  std::optional<std::string> exportStatistics(const QString& path);
  /// Writes the overlay montage and the curves as DICOM Secondary Capture images
  /// overlay.dcm and curves.dcm into `folder`, in a new series of the displayed image's
  /// study (a new study for a series made in memory).
  std::optional<std::string> exportResultsAsDicom(const QString& folder);

  /// Redraws from the viewer model: image, ROIs, slider, status line and curves.
  void refresh();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void buildMenus();
  void updateStatus();
  void syncSlider();
  void updateEnabled();
  void reportError(const QString& title, const std::optional<std::string>& error);
  void makeFront();

  ViewerApp& app_;
  ViewerPtr viewer_;
  ImageCanvas* canvas_ = nullptr;
  QSlider* imageSlider_ = nullptr;
  QLabel* status_ = nullptr;
  CurvesPanel* curves_ = nullptr;
  QDockWidget* curvesDock_ = nullptr;
  QActionGroup* tools_ = nullptr;
  QAction* pluginAction_ = nullptr;
  QList<QAction*> viewerActions_;  // enabled only while a viewer is shown
  bool cursorInside_ = false;
  int cursorColumn_ = 0;
  int cursorRow_ = 0;
  double cursorValue_ = 0.0;
  double curvesSlice_ = 0.0;  // slice location the curves were made for
};

}  // namespace vantrel
