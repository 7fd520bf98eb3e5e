/*
 * Turns File menu choices into a path from a dialog, a load, save or export that returns a Status,
 * and a message to the user. What goes through writeFile is built whole in memory first, so a
 * failed conversion touches no file. The ROI exports leave their warnings in warnings_, which
 * told() takes up straight after them. Loads change the viewer first, then the undo history, the
 * script recorder, the saved mark and the window, in that order.
 */
#include "viewer/file_actions.h"

#include <QAction>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QSaveFile>
#include <QStatusBar>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <vector>

#include "base/input_file.h"
#include "exchange/imagej_roiset.h"
#include "exchange/roi_document.h"
#include "exchange/roi_formats.h"
#include "exchange/rtstruct.h"
#include "host/limits.h"
#include "results/pictures.h"
#include "results/rgb_picture.h"
#include "results/roi_statistics.h"
#include "viewer/edit_history.h"
#include "viewer/pacs_dialog.h"
#include "viewer/script_recorder.h"
#include "viewer/viewer_app.h"
#include "viewer/viewer_window.h"

namespace vantrel {

namespace {

Status writeFile(const QString& path, const std::string& text) {
  // Written to a temporary file and renamed, so a failure leaves the old file whole.
  QSaveFile file(path);
  // The order of the three tests matters: commit(), which puts the new file in the old one's
  // place, is reached only when the file opened and write() took the full size. After a short
  // write, say 4000 of 5000 bytes, nothing is committed, and QSaveFile drops its temporary file
  // when it is destroyed.
  if (!file.open(QIODevice::WriteOnly) ||
      file.write(text.data(), static_cast<qint64>(text.size())) != static_cast<qint64>(text.size()) || !file.commit()) {
    return outputFailed((path + QStringLiteral(": cannot write: ") + file.errorString()).toStdString());
  }
  return {};
}

Error noSeries() { return refused("No series is open."); }

}  // namespace

FileActions::FileActions(ViewerApp& app, ViewerWindow& window) : QObject(&window), app_(app), window_(window) {}

// A cancelled dialog returns an empty string, so the handlers that ask for a path test for that
// before they act.
void FileActions::addTo(QMenu* file, QList<QAction*>& viewerActions) {
  QWidget* parent = &window_;
  QAction* openFolder = file->addAction(tr("Open &folder…"), this, [this, parent] {
    const QString dir = QFileDialog::getExistingDirectory(parent, tr("Open a DICOM folder"));
    if (!dir.isEmpty()) app_.openSeries(dir, &window_);
  });
  openFolder->setShortcut(QKeySequence::Open);
  QAction* openFile = file->addAction(tr("Open f&ile…"), this, [this, parent] {
    const QString path = QFileDialog::getOpenFileName(parent, tr("Open a DICOM file"));
    if (!path.isEmpty()) app_.openSeries(path, &window_);
  });
  openFile->setShortcut(QKeySequence(tr("Ctrl+Shift+O")));
  file->addAction(tr("Open &demo series"), this, [this] { app_.openDemo(&window_); })
      ->setShortcut(QKeySequence(tr("Ctrl+D")));
  file->addAction(tr("Open from &PACS…"), this, [this] { openFromPacs(app_, &window_); });
  file->addSeparator();
  viewerActions << file->addAction(tr("&Load ROIs…"), this, [this, parent] {
    const QString path =
        QFileDialog::getOpenFileName(parent, tr("Load ROIs"), QString(),
                                     tr("ROIs (*.json *.dcm *.zip *.roi);;ROI documents (*.json);;"
                                        "RT Structure Sets (*.dcm);;ImageJ ROI sets (*.zip *.roi);;All files (*)"));
    if (!path.isEmpty()) window_.reportError(tr("Cannot load ROIs"), loadRois(path));
  });
  // Save goes to the file of the last save once there is one; Save as always asks.
  viewerActions << file->addAction(tr("&Save ROIs"), this, [this] { saveRoisToLastFile(); });
  // back() is the action appended just above, so its shortcut and object name have to be set
  // before the next one is appended.
  viewerActions.back()->setShortcut(QKeySequence::Save);
  viewerActions.back()->setObjectName(QStringLiteral("saveRoisAction"));
  viewerActions << file->addAction(tr("Save ROIs &as…"), this, [this] { saveRoisAsked(); });
  viewerActions.back()->setShortcut(QKeySequence(tr("Ctrl+Shift+S")));
  viewerActions << file->addAction(tr("Export &RT Structure Set…"), this, [this, parent] {
    const QString path = QFileDialog::getSaveFileName(parent, tr("Export RT Structure Set"),
                                                      QStringLiteral("rois-rt.dcm"), tr("DICOM files (*.dcm)"));
    if (!path.isEmpty()) told(tr("Cannot export the RT Structure Set"), exportRtStruct(path), path);
  });
  viewerActions << file->addAction(tr("Export &ImageJ ROI set…"), this, [this, parent] {
    const QString path = QFileDialog::getSaveFileName(parent, tr("Export ImageJ ROI set"), QStringLiteral("RoiSet.zip"),
                                                      tr("ImageJ ROI sets (*.zip)"));
    if (!path.isEmpty()) told(tr("Cannot export the ImageJ ROI set"), exportRoiSet(path), path);
  });
  viewerActions << file->addAction(tr("&Export statistics…"), this, [this, parent] {
    const QString path = QFileDialog::getSaveFileName(parent, tr("Export statistics"), QStringLiteral("stats.csv"),
                                                      tr("CSV tables (*.csv)"));
    if (!path.isEmpty()) told(tr("Cannot export statistics"), exportStatistics(path), path);
  });
  viewerActions << file->addAction(tr("Export results as &DICOM…"), this, [this, parent] {
    const QString folder = QFileDialog::getExistingDirectory(parent, tr("Export results as DICOM"));
    if (!folder.isEmpty())
      told(tr("Cannot export the results"), exportResultsAsDicom(folder),
           folder + QStringLiteral("/overlay.dcm, curves.dcm"));
  });
  viewerActions << file->addAction(tr("Send ROIs to P&ACS…"), this, [this] { askAndSendRoisToPacs(app_, window_); });
  file->addSeparator();
  file->addAction(tr("&Close"), &window_, &QWidget::close)->setShortcut(QKeySequence::Close);
  file->addAction(tr("&Quit"), this, [this] { app_.closeAllViewers(); })->setShortcut(QKeySequence::Quit);
}

// Takes the warnings with exchange before the status is looked at, so that a failed export empties
// them too and they cannot turn up beside a later file. A plain success message goes after 10
// seconds; one with warnings has no timeout and stays until another message replaces it.
void FileActions::told(const QString& failure, const Status& status, const QString& written) {
  window_.reportError(failure, status);
  // What the export could not keep stays in view with what it wrote.
  const QString warnings = std::exchange(warnings_, QString());
  if (!status) return;
  if (warnings.isEmpty())
    window_.statusBar()->showMessage(tr("Written: %1").arg(written), 10000);
  else
    window_.statusBar()->showMessage(tr("Written: %1 (%2)").arg(written, warnings));
}

// Cancelling the dialog and failing to write both return false, so a caller can go on only when
// the ROIs really are in a file.
bool FileActions::saveRoisAsked() {
  const QString path = QFileDialog::getSaveFileName(&window_, tr("Save ROIs"),
                                                    lastSaved_.isEmpty() ? QStringLiteral("rois.json") : lastSaved_,
                                                    tr("ROI documents (*.json)"));
  if (path.isEmpty()) return false;
  const Status saved = saveRois(path);
  told(tr("Cannot save ROIs"), saved, path);
  return saved.ok();
}

bool FileActions::saveRoisToLastFile() {
  if (lastSaved_.isEmpty()) return saveRoisAsked();
  const Status saved = saveRois(lastSaved_);
  told(tr("Cannot save ROIs"), saved, lastSaved_);
  return saved.ok();
}

// Checks, writes and only then marks: the history's saved state and lastSaved_ change only after
// writeFile succeeded, so a failure leaves the ROIs as unsaved as they were and the next save
// still goes to the earlier file.
Status FileActions::saveRois(const QString& path) {
  warnings_.clear();
  const ViewerPtr& viewer = window_.viewer();
  if (!viewer) return noSeries();
  // A document its own reader would refuse is not saved.
  if (Status readable = checkReadableDocument(*viewer, maxDocumentBytes(defaultMemoryBudget())); !readable)
    return refused("Not saved, as the ROI document reader would refuse it: " + readable.error().message + ".");
  Status written = writeFile(path, writeRoiDocument(*viewer));
  if (written) {
    window_.history().markSaved();
    lastSaved_ = path;
  }
  return written;
}

// The planes are read first, as the statistics need the pixels; when that fails, no file is
// written.
Status FileActions::exportStatistics(const QString& path) {
  const ViewerPtr& viewer = window_.viewer();
  if (!viewer) return noSeries();
  if (Status read = window_.readPlanes(); !read) return read;
  return writeFile(path, formatStatisticsCsv(computeRoiStatistics(*viewer)));
}

Status FileActions::exportResultsAsDicom(const QString& folder) {
  const ViewerPtr& viewer = window_.viewer();
  if (!viewer || viewer->pixList().empty()) return noSeries();
  if (Status read = window_.readPlanes(); !read) return read;
  const QImage overlay = renderOverlay(*viewer), curves = renderCurves(*viewer);
  if (overlay.isNull() || curves.isNull()) return outputFailed("The pictures cannot be drawn.");
  const auto& images = viewer->pixList();
  // The displayed index is forced into the list: with 5 images, 7 becomes 4 and -1 becomes 0. The
  // list must not be empty here, which the test at the top ensures, since std::clamp is undefined
  // when its upper bound (-1) lies below its lower one (0).
  const auto shown = static_cast<std::size_t>(
      std::clamp<std::int64_t>(viewer->imageView().curImage(), 0, static_cast<std::int64_t>(images.size()) - 1));
  const Result<WrittenCaptures> written = writeSecondaryCaptures(
      {rgbPictureOf(overlay, "overlay", kOverlayDescription), rgbPictureOf(curves, "curves", kCurvesDescription)},
      images[shown]->info().file, folder.toStdString(), images[shown]->info().frame);
  if (!written) return written.error();
  return {};
}

// The writer reaches the local warnings through the pointer in options, so the vector has to live
// until writeRtStruct returns. Warnings are shown only once the file is written; otherwise the
// error alone is returned.
Status FileActions::exportRtStruct(const QString& path) {
  warnings_.clear();
  const ViewerPtr& viewer = window_.viewer();
  if (!viewer) return noSeries();
  std::vector<std::string> warnings;
  RtStructOptions options;
  options.warnings = &warnings;
  const Result<std::string> rt = writeRtStruct(viewer->pixList(), roiDocumentFromViewer(*viewer), options);
  if (!rt) return rt.error();
  Status written = writeFile(path, *rt);
  if (written) showWarnings(warnings);
  return written;
}

// Joins the warnings as "a; b" for told() to add to its message, and shows them at once for
// callers that do not use told(). An empty list leaves warnings_ alone, which is why the ROI
// exports clear it at their start.
void FileActions::showWarnings(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return;
  std::string text;
  for (const std::string& w : warnings) text += (text.empty() ? "" : "; ") + w;
  warnings_ = QString::fromStdString(text);
  window_.statusBar()->showMessage(warnings_);
}

Status FileActions::exportRoiSet(const QString& path) {
  warnings_.clear();
  const ViewerPtr& viewer = window_.viewer();
  if (!viewer) return noSeries();
  std::vector<std::string> warnings;
  const Result<std::string> set = writeImageJRoiSet(roiDocumentFromViewer(*viewer), &warnings);
  if (!set) return set.error();
  Status written = writeFile(path, *set);
  if (written) showWarnings(warnings);
  return written;
}

// Adds to the ROIs already there, unlike loadRois, and goes on past a file that fails. Such a file
// is counted in left, while why keeps only the last reason: with two failures the message gives
// the count 2 and the second file's reason.
std::size_t FileActions::addRtStructs(const std::vector<std::string>& files) {
  const ViewerPtr& viewer = window_.viewer();
  if (!viewer) return 0;
  std::size_t read = 0, left = 0;
  std::string why;
  for (const std::string& file : files) {
    std::string bytes;
    if (Status got = readWholeFile(file, bytes, maxDocumentBytes(defaultMemoryBudget())); !got) {
      ++left, why = got.error().message;
      continue;
    }
    const std::string name = std::filesystem::path(file).filename().string();
    const Result<RoiDocument> document = readRtStruct(bytes, viewer->pixList(), name);
    if (!document || !applyRoiDocument(*document, *viewer)) {
      ++left, why = document ? name + ": its images are not in the series" : document.error().message;
      continue;
    }
    ++read;
  }
  // One record after the loop makes a single undo step of all the sets read. With none read, the
  // history, the saved mark and the window stay untouched.
  if (read > 0) {
    window_.history().record(tr("Load ROIs"));
    window_.record([](ScriptRecorder& recorder, const ViewerController& recorded) {
      recorder.unrecordable(recorded, tr("Load ROIs"));
    });
    window_.history().markSaved();
    window_.refresh();
  }
  QString message =
      read > 0 ? tr("ROIs of %n RT Structure Set(s) of the study loaded.", nullptr, static_cast<int>(read)) : QString();
  if (left > 0) {
    message += (message.isEmpty() ? QString() : QStringLiteral(" ")) +
               tr("%n RT Structure Set(s) of the study left out (another series, or not readable: %1).", nullptr,
                  static_cast<int>(left))
                   .arg(QString::fromStdString(why));
  }
  if (!message.isEmpty()) window_.statusBar()->showMessage(message);
  return read;
}

// Goes through the stages that can fail (size, read, parse, trial on a scratch viewer) before it
// touches the real viewer. Deleting and applying are recorded together, so a single undo brings
// the former ROIs back.
Status FileActions::loadRois(const QString& path) {
  const ViewerPtr& viewer = window_.viewer();
  if (!viewer) return noSeries();
  const std::string name = QFileInfo(path).fileName().toStdString();
  // What is read must fit in memory with the document and the ROIs made from it, as in
  // the command line.
  const std::uint64_t maxBytes = maxDocumentBytes(defaultMemoryBudget());
  // Refused before reading, while the size and the limit are both at hand for the message. What is
  // not a regular file skips this test, but readWholeFile gets the same limit.
  if (const QFileInfo file(path); file.isFile() && static_cast<std::uint64_t>(file.size()) > maxBytes) {
    return refused(name + ": " + documentSizeProblem(static_cast<std::uint64_t>(file.size()), maxBytes));
  }
  std::string bytes;
  if (Status read = readWholeFile(QFile::encodeName(path).toStdString(), bytes, maxBytes); !read) return read;
  std::vector<std::string> warnings;
  const Result<RoiDocument> read = readRoisOfAnyFormat(bytes, viewer->pixList(), name, warnings);
  if (!read) return read.error();

  // Tried on a scratch viewer first, so that a refusal leaves the ROIs as they were.
  ViewerController scratch(viewer->pixList());
  if (Status applied = applyRoiDocument(*read, scratch); !applied) return applied;
  // The same document was just accepted for the same image list, so the status of the second apply
  // is dropped. The delete has to come first, or the loaded ROIs would go with the old ones.
  viewer->roiDeleteAll();
  (void)applyRoiDocument(*read, *viewer);
  // Another tool's set keeps no selection of ours: none is selected, not all of it.
  if (const QString suffix = QFileInfo(path).suffix().toLower();
      suffix == QLatin1String("zip") || suffix == QLatin1String("roi"))
    viewer->deselectAll();
  window_.history().record(tr("Load ROIs"));
  window_.record([](ScriptRecorder& recorder, const ViewerController& recorded) {
    recorder.unrecordable(recorded, tr("Load ROIs"));
  });
  window_.history().markSaved();
  window_.refresh();
  if (!warnings.empty()) {  // what an ImageJ ROI set held that vantrel skipped
    // Only the first warning is shown in full: three of them read as the first followed by "(and 2
    // more)".
    const std::string more = warnings.size() > 1 ? " (and " + std::to_string(warnings.size() - 1) + " more)" : "";
    window_.statusBar()->showMessage(QString::fromStdString(warnings.front() + more));
  }
  return {};
}

}  // namespace vantrel
