#pragma once

// The File menu of one viewer window: opening series, the ROI documents (load, save, the
// RT Structure Set and ImageJ exports), the statistics, the results as DICOM, the PACS,
// closing and quitting.

#include <QList>
#include <QObject>
#include <QString>
#include <string>
#include <vector>

#include "base/error.h"

class QAction;
class QMenu;

namespace vantrel {

class ViewerApp;
class ViewerWindow;

class FileActions : public QObject {
  Q_OBJECT

 public:
  FileActions(ViewerApp& app, ViewerWindow& window);

  /// Fills the File menu; the actions that need a viewer join `viewerActions`.
  void addTo(QMenu* file, QList<QAction*>& viewerActions);

  /// Writes the viewer's ROIs as an ROI document.
  Status saveRois(const QString& path);
  /// Asks where, saves the ROIs there and tells a failure; false when they were not saved.
  bool saveRoisAsked();
  /// Saves to the file of the last save, or asks where when there is none.
  bool saveRoisToLastFile();
  /// The file the ROIs were last saved to, empty before the first save.
  const QString& lastSaved() const { return lastSaved_; }
  /// Replaces the viewer's ROIs by the document's (JSON, RT Structure Set of the series or
  /// ImageJ ROI set; one undoable step); a refused document changes nothing.
  Status loadRois(const QString& path);
  /// Adds the ROIs of the RT Structure Sets among `files` that refer to the viewer's
  /// series (each set's structures new families; one undoable step, counted as saved);
  /// files that do not are left, and counted in the status bar. The number of sets read.
  std::size_t addRtStructs(const std::vector<std::string>& files);
  /// Writes the viewer's ROIs as a DICOM RT Structure Set of its series, or as an ImageJ
  /// ROI set; what the format cannot keep is said in the status bar.
  Status exportRtStruct(const QString& path);
  Status exportRoiSet(const QString& path);
  /// Writes the ROI statistics as CSV.
  Status exportStatistics(const QString& path);
  /// Writes the overlay montage and the curves as DICOM Secondary Capture images
  /// overlay.dcm and curves.dcm into `folder`, in a new series of the displayed image's
  /// study (a new study for a series made in memory).
  Status exportResultsAsDicom(const QString& folder);

 private:
  /// Tells a failure in an alert, a success in the status bar, naming what was written.
  void told(const QString& failure, const Status& status, const QString& written);
  void showWarnings(const std::vector<std::string>& warnings);
  QString warnings_;  // the last export's, for the status line that says what it wrote

  ViewerApp& app_;
  ViewerWindow& window_;
  QString lastSaved_;
};

}  // namespace vantrel
