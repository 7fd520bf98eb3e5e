#pragma once

// The viewer's side of a PACS: File > Open from PACS (find, list, retrieve with a
// progress bar and Cancel, then open like a folder) and File > Send ROIs to PACS.
// Network calls run on a thread of their own while the event loop goes on, so the
// windows stay responsive; every wait is bounded by the configuration's timeouts.

#include <QDialog>
#include <QPointer>
#include <QString>
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "net/pacs_node.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace vantrel {

class ViewerApp;
class ViewerWindow;

class PacsDialog : public QDialog {
  Q_OBJECT

 public:
  /// Reads the PACS configuration (known nodes, AE title, timeouts); a series it opens
  /// goes into `into` when that window is empty.
  PacsDialog(ViewerApp& app, ViewerWindow* into = nullptr);

  QComboBox* nodeField() const { return node_; }
  QLineEdit* patientField() const { return patient_; }
  QLineEdit* dateField() const { return date_; }
  QLineEdit* modalityField() const { return modality_; }
  QPushButton* findButton() const { return find_; }
  QPushButton* retrieveButton() const { return retrieve_; }
  QPushButton* cancelButton() const { return cancel_; }
  QTreeWidget* results() const { return results_; }
  QProgressBar* progressBar() const { return progress_; }
  QLabel* statusLine() const { return status_; }
  bool busy() const { return busy_; }

  /// Find: lists the matching studies and their series; false, with an alert, on failure.
  bool find();
  /// Retrieve: the selected series into the cache folder, then opens it; the new window,
  /// or null (an alert on failure, the status line after Cancel).
  ViewerWindow* retrieve();
  /// Stops a running retrieval between two files; the whole files stay in the cache.
  void cancel();

 signals:
  /// From the retrieval, on the event loop: images in the folder and in the series.
  void progressed(int done, int total);

 protected:
  void reject() override;

 private:
  std::optional<PacsNode> chosenNode();
  void setBusy(bool busy);
  void selectionChanged();
  /// Retrieves the RT Structure Sets listed in `study` and opens those of the window's
  /// series as its ROIs.
  void openRtStructs(const PacsNode& node, const QTreeWidgetItem& study, const std::filesystem::path& cache,
                     ViewerWindow& window);

  ViewerApp& app_;
  QPointer<ViewerWindow> into_;
  PacsConfig config_;
  std::string configError_;
  QComboBox* node_;
  QLineEdit *patient_, *date_, *modality_;
  QPushButton *find_, *retrieve_, *cancel_;
  QTreeWidget* results_;
  QProgressBar* progress_;
  QLabel* status_;
  bool busy_ = false;
  std::atomic<bool> cancelled_{false};
};

/// File > Open from PACS: the dialog, shown until the user closes it or a series opens.
void openFromPacs(ViewerApp& app, ViewerWindow* into);

/// Writes the RT Structure Set of `window`'s ROIs to a temporary file and C-STOREs it to
/// `node` (a known node's name or AET@HOST:PORT); an error message when it cannot.
Status sendRoisToPacs(ViewerWindow& window, const QString& node);
/// File > Send ROIs to PACS: asks for the node, sends, reports in an alert or the status line.
void askAndSendRoisToPacs(ViewerApp& app, ViewerWindow& window);

}  // namespace vantrel
