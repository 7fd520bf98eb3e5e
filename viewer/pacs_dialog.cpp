/*
 * Lets the user search a PACS, fetch a series into a cache folder and open it in a viewer window,
 * and sends a window's ROIs the other way. find() fills a tree with studies as top rows and series
 * as their children, and the UID stored on a row is what retrieve() fetches. Network calls go
 * through offTheEventLoop, which keeps handling user input while its caller waits, so busy_ guards
 * find() and retrieve() against starting inside one another. The worker sees Cancel through the
 * atomic cancelled_, and progress comes back as posted events. Sending uses no dialog: it exports
 * to a temporary file and stores that.
 */
#include "viewer/pacs_dialog.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QThread>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>

#include "net/pacs_client.h"
#include "viewer/file_actions.h"
#include "viewer/readable_text.h"
#include "viewer/viewer_app.h"
#include "viewer/viewer_window.h"

namespace vantrel {

namespace {

// Holds the study UID on a top row and the series UID on a child row, in column 0 of the results
// tree.
constexpr int kUidRole = Qt::UserRole;

// Runs `work` on a thread of its own and keeps the event loop going until it ends;
// rethrows what it threw.
template <typename F>
auto offTheEventLoop(F work) -> decltype(work()) {
  // The thread writes these locals by reference, which is sound because this function does not
  // return before wait() has. The optional spares the result type a default constructor; a `work`
  // that returns void would not compile.
  std::optional<decltype(work())> result;
  std::exception_ptr error;
  QEventLoop loop;
  QThread* thread = QThread::create([&] {
    try {
      result.emplace(work());
    } catch (...) {
      error = std::current_exception();
    }
  });
  // The loop lives in the calling thread, so quit() arrives as a queued call: a thread that
  // finishes before exec() begins still ends the loop.
  QObject::connect(thread, &QThread::finished, &loop, &QEventLoop::quit);
  thread->start();
  loop.exec();
  // finished is emitted while the thread is still winding down, and destroying a running QThread
  // aborts the program, so wait() comes before delete. After it, `result` and `error` can be read
  // without a lock.
  thread->wait();
  delete thread;
  // Thrown on the caller's thread, so the callers' own catch blocks see it. Without an error,
  // `result` has been filled.
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

// The configuration, or the defaults and why the file could not be used.
PacsConfig readConfig(std::string& error) {
  try {
    auto path = defaultPacsConfigPath();
    // A missing path is turned into a failed Result, so both kinds of failure reach the same line
    // that fills `error`.
    auto config = path ? loadPacsConfig(*path) : Result<PacsConfig>(path.error());
    if (config) return std::move(*config);
    error = config.error().message;
  } catch (const std::exception& e) {
    error = e.what();
  }
  return {};
}

// Trimmed contents, or nothing when only blanks remain, so that an empty field leaves its search
// criterion unset.
std::optional<std::string> field(const QLineEdit* edit) {
  const QString text = edit->text().trimmed();
  if (text.isEmpty()) return std::nullopt;
  return text.toStdString();
}

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

// The widgets are made without a parent; the layouts installed on the dialog adopt them, and they
// are destroyed with it.
PacsDialog::PacsDialog(ViewerApp& app, ViewerWindow* into) : QDialog(into), app_(app), into_(into) {
  setWindowTitle(tr("Open from PACS"));
  // A configuration that cannot be read does not stop the dialog from opening: the message is
  // kept, and chosenNode() shows it when a node is needed.
  config_ = readConfig(configError_);

  node_ = new QComboBox;
  // Must come before the lineEdit() call below, which returns null for a combo box that is not
  // editable.
  node_->setEditable(true);
  node_->setMinimumContentsLength(28);
  for (const auto& [name, node] : config_.nodes) {
    node_->addItem(text(name));
    node_->setItemData(node_->count() - 1, text(node.text()), Qt::ToolTipRole);
  }
  node_->lineEdit()->setPlaceholderText(tr("AET@HOST:PORT or a known node"));
  patient_ = new QLineEdit;
  patient_->setPlaceholderText(tr("any; * and ? match"));
  date_ = new QLineEdit;
  date_->setPlaceholderText(tr("YYYYMMDD or YYYYMMDD-YYYYMMDD"));
  modality_ = new QLineEdit;
  modality_->setPlaceholderText(tr("e.g. MR"));
  find_ = new QPushButton(tr("&Find"));
  find_->setDefault(true);

  auto* form = new QFormLayout;
  form->addRow(tr("&PACS:"), node_);
  form->addRow(tr("Patient &ID:"), patient_);
  form->addRow(tr("Study &date:"), date_);
  form->addRow(tr("&Modality:"), modality_);

  results_ = new QTreeWidget;
  results_->setHeaderLabels({tr("Patient / series"), tr("Date"), tr("Modality"), tr("Images"), tr("Description")});
  results_->setSelectionMode(QAbstractItemView::SingleSelection);
  results_->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
  results_->setMinimumSize(640, 260);

  progress_ = new QProgressBar;
  // A range of 0 to 1 at value 0 draws an empty, idle bar; a range of 0 to 0 would animate it.
  progress_->setRange(0, 1);
  progress_->setValue(0);
  status_ = new QLabel;
  status_->setWordWrap(true);
  retrieve_ = new QPushButton(tr("&Retrieve and open"));
  retrieve_->setEnabled(false);
  cancel_ = new QPushButton(tr("Cancel"));
  cancel_->setEnabled(false);
  auto* close = new QPushButton(tr("Close"));

  auto* findRow = new QHBoxLayout;
  findRow->addStretch();
  findRow->addWidget(find_);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(progress_, 1);
  buttons->addWidget(retrieve_);
  buttons->addWidget(cancel_);
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addLayout(findRow);
  layout->addWidget(results_, 1);
  layout->addWidget(status_);
  layout->addLayout(buttons);

  connect(find_, &QPushButton::clicked, this, [this] { find(); });
  connect(retrieve_, &QPushButton::clicked, this, [this] { retrieve(); });
  connect(cancel_, &QPushButton::clicked, this, &PacsDialog::cancel);
  connect(close, &QPushButton::clicked, this, &PacsDialog::reject);
  connect(results_, &QTreeWidget::itemSelectionChanged, this, &PacsDialog::selectionChanged);
  // A double click on a study row has no parent item and so retrieves nothing.
  connect(results_, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
    if (!busy_ && item->parent()) retrieve();
  });
}

// Turns the node field into a node, or alerts and returns nothing, so callers just stop. A
// configuration error blocks a typed AET@HOST:PORT too, since the timeouts and other settings come
// from the same file.
std::optional<PacsNode> PacsDialog::chosenNode() {
  if (!configError_.empty()) {
    app_.alert(tr("Cannot use the PACS configuration"), text(configError_));
    return std::nullopt;
  }
  const QString wanted = node_->currentText().trimmed();
  if (wanted.isEmpty()) {
    app_.alert(tr("No PACS chosen"), tr("Type a node as AET@HOST:PORT, or choose a known one."));
    return std::nullopt;
  }
  auto node = resolveNode(wanted.toStdString(), config_);
  if (node) return *node;
  app_.alert(tr("Cannot use this PACS node"), text(node.error().message));
  return std::nullopt;
}

// Brackets a search or retrieval. busy_ is set first because selectionChanged() reads it when the
// Retrieve button is worked out again at the end.
void PacsDialog::setBusy(bool busy) {
  busy_ = busy;
  for (QWidget* w : std::initializer_list<QWidget*>{node_, patient_, date_, modality_, find_, results_})
    w->setEnabled(!busy);
  // Off in both directions: a search cannot be cancelled, and retrieve() switches the button on
  // itself after calling this.
  cancel_->setEnabled(false);
  if (busy) {
    retrieve_->setEnabled(false);
  } else {
    selectionChanged();
  }
}

void PacsDialog::selectionChanged() {
  const auto selected = results_->selectedItems();
  // A selected study row has no parent and leaves the button off; retrieve() repeats the same
  // test, as it can be called without the button.
  retrieve_->setEnabled(!busy_ && !selected.isEmpty() && selected.front()->parent() != nullptr);
}

bool PacsDialog::find() {
  if (busy_) return false;
  const std::optional<PacsNode> node = chosenNode();
  if (!node) return false;
  PacsQuery query;
  query.patientId = field(patient_);
  query.studyDate = field(date_);
  // Checked before the dialog goes busy, so a mistyped date costs no network call and leaves the
  // fields editable.
  if (query.studyDate) {
    if (auto date = checkStudyDate(*query.studyDate); !date) {
      app_.alert(tr("Cannot search the PACS"), text(date.error().message));
      return false;
    }
  }
  // Typed "mr" is searched as "MR".
  if (auto modality = field(modality_)) query.modality = QString::fromStdString(*modality).toUpper().toStdString();

  setBusy(true);
  status_->setText(tr("Searching %1…").arg(text(node->text())));
  progress_->setRange(0, 0);  // busy indicator: a search has no count
  std::vector<PacsStudy> studies;
  std::string error;
  try {
    // The node and settings are copied into the work, while `query` is borrowed: it is a local
    // that outlives the wait.
    auto found =
        offTheEventLoop([&, node = *node, settings = config_.settings] { return findStudies(node, settings, query); });
    if (found) {
      studies = std::move(*found);
    } else {
      error = found.error().message;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  progress_->setRange(0, 1);
  progress_->setValue(0);
  // The fields come back before the alert below, so the user can correct them once it is closed.
  setBusy(false);
  if (!error.empty()) {
    status_->clear();
    app_.alert(tr("Cannot search the PACS"), text(error));
    return false;
  }

  // A failed search has returned by now, so the previous list stays on screen until a new one
  // replaces it.
  results_->clear();
  std::size_t seriesCount = 0;
  for (const PacsStudy& study : studies) {
    // Without a patient name the row shows the bare ID instead of an ID in parentheses after
    // nothing.
    const QString who = study.patientName.empty()
                            ? text(study.patientId)
                            : tr("%1 (%2)").arg(personName(text(study.patientName)), text(study.patientId));
    auto* studyItem = new QTreeWidgetItem(
        results_, {who, dicomDate(text(study.date)), QString(), QString(), text(study.description)});
    studyItem->setToolTip(0, text(study.uid));
    studyItem->setData(0, kUidRole, text(study.uid));
    for (const PacsSeries& series : study.series) {
      auto* item =
          new QTreeWidgetItem(studyItem, {tr("Series %1").arg(text(series.number)), QString(), text(series.modality),
                                          text(series.instances), text(series.description)});
      item->setData(0, kUidRole, text(series.uid));
      item->setToolTip(0, text(series.uid));
      ++seriesCount;
    }
    studyItem->setExpanded(true);
  }
  // One study with three series reads "Found: 1 study, 3 series."
  status_->setText(tr("Found: %1 %2, %3 series.")
                       .arg(studies.size())
                       .arg(studies.size() == 1 ? tr("study") : tr("studies"))
                       .arg(seriesCount));
  return true;
}

ViewerWindow* PacsDialog::retrieve() {
  if (busy_) return nullptr;
  // The tree is disabled while the retrieval runs, so this selection still stands when its parent
  // study is needed after opening.
  const auto selected = results_->selectedItems();
  if (selected.isEmpty() || !selected.front()->parent()) return nullptr;
  const std::string uid = selected.front()->data(0, kUidRole).toString().toStdString();
  const std::optional<PacsNode> node = chosenNode();
  if (!node) return nullptr;
  if (!isValidUid(uid)) {  // it names a folder: only digits and dots
    app_.alert(tr("Cannot retrieve the series"), tr("The PACS gave a malformed series UID: %1").arg(text(uid)));
    return nullptr;
  }
  const auto cache = defaultSeriesCachePath();
  if (!cache) {
    app_.alert(tr("Cannot retrieve the series"), text(cache.error().message));
    return nullptr;
  }
  const std::filesystem::path dir = *cache / uid;

  setBusy(true);
  // Cleared before the worker starts; a true left by an earlier Cancel would stop this retrieval
  // at its first check.
  cancelled_ = false;
  // Has to follow setBusy(true), which switches the button off.
  cancel_->setEnabled(true);
  status_->setText(tr("Retrieving series %1…").arg(text(uid)));
  progress_->setRange(0, 0);
  RetrieveHooks hooks;
  // Called from the worker, which must not touch widgets, so the numbers are copied into a call
  // queued for the dialog's thread.
  hooks.progress = [this](std::size_t done, std::size_t total) {
    // Counts are clamped before the cast, as a size_t above INT_MAX does not fit the progress
    // bar's int. A total of 0 gives the range 0 to 1 below, because 0 to 0 would show the busy
    // animation.
    const int d = static_cast<int>(std::min<std::size_t>(done, INT_MAX)),
              t = static_cast<int>(std::min<std::size_t>(total, INT_MAX));
    QMetaObject::invokeMethod(
        this,
        [this, d, t] {
          progress_->setRange(0, std::max(t, 1));
          progress_->setValue(d);
          status_->setText(tr("Retrieving: image %1 of %2").arg(d).arg(t));
          emit progressed(d, t);
        },
        Qt::QueuedConnection);
  };
  hooks.cancelled = [this] { return cancelled_.load(); };

  RetrieveResult result;
  std::string error;
  try {
    auto retrieved = offTheEventLoop(
        [&, node = *node, settings = config_.settings] { return retrieveSeries(node, settings, uid, dir, hooks); });
    if (retrieved) {
      result = *retrieved;
    } else {
      error = retrieved.error().message;
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  // Without this, a report still queued would run later and overwrite the final status text with
  // an image count.
  QCoreApplication::sendPostedEvents(this);  // the last progress reports, before the outcome
  setBusy(false);
  if (!error.empty()) {
    status_->clear();
    progress_->setRange(0, 1);
    progress_->setValue(0);
    app_.alert(tr("Cannot retrieve the series"), text(error));
    return nullptr;
  }
  // With 40 images in the folder beforehand and 25 received, a series of 120 cancelled here reads
  // "65 of 120".
  const std::size_t have = result.alreadyThere + result.received;
  if (result.cancelled || !result.complete()) {
    status_->setText(tr("Retrieval cancelled: %1 of %2 images are in %3; a new retrieval fetches only the rest.")
                         .arg(have)
                         .arg(result.total)
                         .arg(QString::fromStdString(dir.string())));
    return nullptr;
  }
  status_->setText(tr("Retrieved %1 images; opening…").arg(result.total));
  // A null window leaves the dialog open, with the series already in the cache.
  ViewerWindow* window = app_.openSeries(QFile::decodeName(dir.c_str()), into_);
  if (window) {
    // Runs before accept(), while the dialog and its tree still hold the study item passed here.
    openRtStructs(*node, *selected.front()->parent(), *cache, *window);
    accept();
  }
  return window;
}

// Works in three steps: collect the series UIDs, retrieve each into its own cache folder, then
// hand the files found there to the window together. A failure raises an alert and the remaining
// steps go on with what there is, since the image series is already open.
void PacsDialog::openRtStructs(const PacsNode& node, const QTreeWidgetItem& study, const std::filesystem::path& cache,
                               ViewerWindow& window) {
  // The study's RT Structure Sets, those the search listed and those the PACS has (a search
  // for MR images lists none); those of this series become its ROIs.
  std::vector<std::string> uids;
  for (int k = 0; k < study.childCount(); ++k) {
    const QTreeWidgetItem* series = study.child(k);
    const std::string uid = series->data(0, kUidRole).toString().toStdString();
    // Column 2 is the modality. The UID is checked because it becomes a folder name below.
    if (series->text(2) == QLatin1String("RTSTRUCT") && isValidUid(uid)) uids.push_back(uid);
  }
  if (const std::string studyUid = study.data(0, kUidRole).toString().toStdString(); isValidUid(studyUid)) {
    status_->setText(tr("Looking for the study's RT Structure Sets…"));
    PacsQuery query;
    query.studyUid = studyUid;
    query.modality = "RTSTRUCT";
    std::string error;
    try {
      auto found =
          offTheEventLoop([&, settings = config_.settings] { return findStudies(node, settings, query); });
      if (found) {
        for (const PacsStudy& s : *found)
          for (const PacsSeries& series : s.series)
            if (series.modality == "RTSTRUCT" && isValidUid(series.uid)) uids.push_back(series.uid);
      } else {
        error = found.error().message;
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) app_.alert(tr("Cannot look for the study's RT Structure Sets"), text(error));
  }
  // The tree and the query can name the same series, and unique() drops only neighbours, hence the
  // sort. From 1.2.9, 1.2.9 and 1.2.4 the list becomes 1.2.4, 1.2.9.
  std::sort(uids.begin(), uids.end());
  uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
  std::vector<std::string> files;
  for (const std::string& uid : uids) {
    status_->setText(tr("Retrieving the RT Structure Sets of series %1…").arg(text(uid)));
    const std::filesystem::path dir = cache / uid;
    std::string error;
    try {
      // The empty hooks mean that this retrieval neither moves the progress bar nor looks at
      // cancelled_.
      auto got =
          offTheEventLoop([&, settings = config_.settings] { return retrieveSeries(node, settings, uid, dir, {}); });
      if (!got) error = got.error().message;
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      app_.alert(tr("Cannot retrieve the RT Structure Set"), text(error));
      // One series that fails does not keep the others from being loaded.
      continue;
    }
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty range instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
      // Names that start with a dot are passed over, even with the .dcm extension.
      if (entry.path().extension() == ".dcm" && entry.path().filename().string().front() != '.')
        files.push_back(entry.path().string());
    }
  }
  // Directory order is unspecified; sorting makes the files load in the same order each time.
  std::sort(files.begin(), files.end());
  if (!files.empty()) window.files().addRtStructs(files);
}

void PacsDialog::cancel() {
  // Just a request: the worker reads the flag through hooks.cancelled, and retrieve() finishes the
  // dialog's state once the worker has returned.
  cancelled_ = true;
  cancel_->setEnabled(false);
  status_->setText(tr("Cancelling after the current image…"));
}

// Reached from the Close button, Escape and the window's close box alike.
void PacsDialog::reject() {
  // A retrieval in flight still owns the dialog's state: stop it, close when it ends.
  if (busy_) {
    // The Cancel button is enabled only during a retrieval not yet cancelled, so closing during a
    // search, or a second time, does nothing here.
    if (cancel_->isEnabled()) cancel();
    return;
  }
  QDialog::reject();
}

void openFromPacs(ViewerApp& app, ViewerWindow* into) {
  // exec() runs an event loop in which the parent window can be destroyed, taking the dialog
  // along; the pointer is then null and the delete harmless.
  QPointer<PacsDialog> dialog = new PacsDialog(app, into);
  dialog->exec();
  delete dialog;  // unless its window went with it
}

Status sendRoisToPacs(ViewerWindow& window, const QString& nodeText) {
  if (!window.viewer()) return refused("No series is open.");
  if (window.facts().source.isEmpty()) {
    return refused(
        "This series was made in memory and has no study on a PACS; open a series from DICOM files or from a PACS "
        "to send its ROIs.");
  }
  std::string configError;
  // Read anew for each send, so an edited configuration takes effect without a restart.
  const PacsConfig config = readConfig(configError);
  if (!configError.empty()) return refused(configError);
  auto node = resolveNode(nodeText.trimmed().toStdString(), config);
  if (!node) return node.error();
  // The folder and the exported file are removed on return, which is after the store has ended
  // because offTheEventLoop waits for it.
  QTemporaryDir temp;
  if (!temp.isValid()) return outputFailed("Cannot make a temporary folder: " + temp.errorString().toStdString());
  const QString path = temp.filePath(QStringLiteral("rois-rt.dcm"));
  // Exported before the event loop runs again, so ROI edits made during the transfer do not change
  // what is sent.
  if (Status exported = window.files().exportRtStruct(path); !exported) return exported;
  try {
    auto stored = offTheEventLoop([&] {
      return storeFiles(*node, config.settings, {std::filesystem::path(QFile::encodeName(path).toStdString())});
    });
    if (!stored) return stored.error();
  } catch (const std::exception& e) {
    return Error{e.what(), kExitPacsUnreachable};
  }
  return {};
}

void askAndSendRoisToPacs(ViewerApp& app, ViewerWindow& window) {
  std::string configError;
  QStringList known;
  // An unreadable configuration just leaves the list empty here; sendRoisToPacs() reads it again
  // and returns the error, which is shown below.
  for (const auto& entry : readConfig(configError).nodes) known << text(entry.first);
  bool ok = false;
  const QString node = QInputDialog::getItem(
      &window, QObject::tr("Send ROIs to PACS"),
      QObject::tr("Store the RT Structure Set of the ROIs on (AET@HOST:PORT or a known node):"), known, 0, true, &ok);
  if (!ok || node.trimmed().isEmpty()) return;
  window.statusBar()->showMessage(QObject::tr("Sending the ROIs to %1…").arg(node));
  QPointer<ViewerWindow> alive(&window);  // it may be closed while the store runs
  // The window may be gone after this call, so what follows reaches it through `alive`.
  const Status sent = sendRoisToPacs(window, node);
  if (alive) alive->statusBar()->clearMessage();
  if (!sent) {
    app.alert(QObject::tr("Cannot send the ROIs to the PACS"), text(sent.error().message));
    return;
  }
  if (alive)
    alive->statusBar()->showMessage(QObject::tr("The ROIs were stored on %1 as an RT Structure Set.").arg(node), 15000);
}

}  // namespace vantrel
