// The viewer's Open from PACS and Send ROIs to PACS against a real Orthanc on 127.0.0.1,
// headless on the offscreen platform.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <tuple>

#include "dicom/phantom.h"
#include "dicom/series.h"
#include "dicom/writer.h"
#include "exchange/roi_document.h"
#include "host/alerts.h"
#include "tests/fixtures.h"
#include "tests/orthanc_server.h"
#include "viewer/edit_history.h"
#include "viewer/image_canvas.h"
#include "viewer/pacs_dialog.h"
#include "viewer/viewer_app.h"
#include "viewer/viewer_window.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing::OrthancServer;

// The offscreen platform cannot raise windows or pass size hints; it says so every time.
QtMessageHandler defaultHandler = nullptr;
// Drops only warnings that begin with this prefix. All other messages go on to defaultHandler,
// which must be set by then because it is called without a null check.
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg && message.startsWith(QLatin1String("This plugin does not support"))) return;
  defaultHandler(type, context, message);
}

// Sends a left-button press, eight moves and a release straight to the widget. sendEvent is
// synchronous, so the widget has handled the whole drag when this returns.
void drag(QWidget* w, QPointF from, QPointF to) {
  auto send = [w](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
    QMouseEvent event(type, at, w->mapToGlobal(at), button, buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(w, &event);
  };
  send(QEvent::MouseButtonPress, from, Qt::LeftButton, Qt::LeftButton);
  // A move carries NoButton as its cause and LeftButton as the held state. From x = 100 to 140 the
  // steps land on 105, 110 and so on; k = 8 gives exactly `to`, so the release happens where the
  // last move ended.
  for (int k = 1; k <= 8; ++k) send(QEvent::MouseMove, from + (to - from) * (k / 8.0), Qt::NoButton, Qt::LeftButton);
  send(QEvent::MouseButtonRelease, to, Qt::LeftButton, Qt::NoButton);
}

// Lists one level only, in no fixed order, dot files included. A missing directory gives an empty
// list, so callers can ask about a cache that was never created.
std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  if (fs::exists(dir)) {
    for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  }
  return files;
}

// A port that accepts connections (the kernel's backlog) and never answers.
struct SilentListener {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  std::uint16_t port = 0;
  SilentListener() {
    // Zero-initialised, so sin_port is 0 and the kernel picks a free port; getsockname below reads
    // back which one. If any of the three calls fails, port stays 0, which initTestCase checks.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port = ntohs(address.sin_port);
    }
  }
  ~SilentListener() { ::close(fd); }
};

// Ticks of a timer while `work` runs: more than a few means the event loop went on.
template <typename F>
int ticksDuring(F work) {
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
  timer.start(20);
  work();
  return ticks;
}

}  // namespace

// Qt Test runs the private slots in declaration order. server_ and the phantom files live for the
// whole run, so an RT Structure Set sent by one case is still on the server in later ones; home_,
// alerts_ and app_ are rebuilt for each case.
class PacsViewerTest : public QObject {
  Q_OBJECT

 private:
  QTemporaryDir root_;
  std::unique_ptr<OrthancServer> server_;
  fs::path phantomDir_;
  std::string phantomSeries_, phantomStudy_;
  SilentListener silent_;
  std::unique_ptr<QTemporaryDir> home_;
  std::unique_ptr<RecordingAlerts> alerts_;
  std::unique_ptr<ViewerApp> app_;

  // Must match the directory the application derives from XDG_CACHE_HOME, which init sets to
  // home_/cache: one folder per series, named by its UID.
  fs::path cacheOfPhantom() const {
    return fs::path(home_->filePath(QStringLiteral("cache")).toStdString()) / "vantrel" / "series" / phantomSeries_;
  }
  // `node` may be a configured name such as "orthanc" or a full address text; both go in through
  // the editable field.
  std::unique_ptr<PacsDialog> dialogOn(const QString& node) {
    auto dialog = std::make_unique<PacsDialog>(*app_);
    dialog->nodeField()->setEditText(node);
    return dialog;
  }
  // Finds the phantom's patient and selects its one series.
  void findAndSelectPhantom(PacsDialog& dialog) {
    dialog.patientField()->setText(QStringLiteral("VANTREL-PHANTOM"));
    QVERIFY(dialog.find());
    QCOMPARE(dialog.results()->topLevelItemCount(), 1);
    QTreeWidgetItem* study = dialog.results()->topLevelItem(0);
    QVERIFY(study->childCount() >= 1);  // with the RT Structure Sets sent so far
    // The image series has to be the first child even when RT Structure Sets are listed too. Its
    // tool tip holds the series UID, which ties the row to the phantom.
    QCOMPARE(study->child(0)->toolTip(0).toStdString(), phantomSeries_);
    // The button stays disabled after a search until a series is selected.
    QVERIFY(!dialog.retrieveButton()->isEnabled());
    study->child(0)->setSelected(true);
    QVERIFY(dialog.retrieveButton()->isEnabled());
  }

 private slots:
  void initTestCase() {
    // qInstallMessageHandler returns the handler it replaces, and quietHandler passes messages on
    // to that one.
    defaultHandler = qInstallMessageHandler(quietHandler);
    QVERIFY(root_.isValid());
    QVERIFY(silent_.port != 0);
    const fs::path root = root_.path().toStdString();
    server_ = std::make_unique<OrthancServer>(root / "orthanc");
    // Kept under root_ and not under home_, so the files outlast each case and can also be opened
    // directly from disk.
    phantomDir_ = root / "phantom";
    const Result<WrittenSeries> written = writeDicomSeries(makePhantom().images, phantomDir_);
    QVERIFY(written.ok());
    QCOMPARE(written->files.size(), std::size_t{48});
    QVERIFY(server_->load(filesIn(phantomDir_)));
    // The UIDs are read back from the written files, so later comparisons use what the server was
    // given.
    const SeriesLoadResult loaded = loadDicomSeries(phantomDir_);
    phantomSeries_ = loaded.series.at(0).uid;
    phantomStudy_ = loaded.images.at(0)->info().studyUid;
    QVERIFY(!phantomStudy_.empty());
  }
  // The server's directory lies inside root_, so the server goes before that directory is removed.
  void cleanupTestCase() { server_.reset(); }

  // Each case has its own cache and configuration: short timeouts, the known nodes.
  void init() {
    // The environment variables and pacs.json are in place before ViewerApp is constructed, and
    // they point into a fresh directory, so no cached file from an earlier case can stand in for a
    // retrieval.
    home_ = std::make_unique<QTemporaryDir>();
    ::setenv("XDG_CACHE_HOME", home_->filePath(QStringLiteral("cache")).toLocal8Bit().constData(), 1);
    ::setenv("XDG_CONFIG_HOME", home_->filePath(QStringLiteral("config")).toLocal8Bit().constData(), 1);
    fs::create_directories(home_->filePath(QStringLiteral("config/vantrel")).toStdString());
    // nlohmann::json turns a list of pairs that start with a string into an object, so "nodes"
    // maps names to addresses. Keys are dumped in sorted order, which puts "orthanc" before
    // "silent".
    nlohmann::json config = {
        {"aeTitle", OrthancServer::kOurAeTitle},
        {"connectTimeout", 2},
        {"acseTimeout", 2},
        {"dimseTimeout", 20},
        {"nodes", {{"orthanc", server_->nodeText()}, {"silent", "SILENT@127.0.0.1:" + std::to_string(silent_.port)}}}};
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete before the application is built.
    std::ofstream(home_->filePath(QStringLiteral("config/vantrel/pacs.json")).toStdString()) << config.dump();
    alerts_ = std::make_unique<RecordingAlerts>();
    app_ = std::make_unique<ViewerApp>(*alerts_);
  }
  // app_ was given a reference to *alerts_, so it is destroyed first. The directory with its cache
  // and configuration goes last.
  void cleanup() {
    app_.reset();
    alerts_.reset();
    home_.reset();
  }

  void findsByFilterAndListsKnownNodes() {
    auto dialog = dialogOn(QString::fromStdString(server_->nodeText()));
    QCOMPARE(dialog->nodeField()->count(), 2);  // the configuration's nodes, by name
    QCOMPARE(dialog->nodeField()->itemText(0), QStringLiteral("orthanc"));
    findAndSelectPhantom(*dialog);
    QTreeWidgetItem* series = dialog->results()->topLevelItem(0)->child(0);
    QCOMPARE(series->text(2), QStringLiteral("MR"));
    QCOMPARE(series->text(3), QStringLiteral("48"));
    // The known node by its name; filters that match nothing, and a date that is no date.
    dialog->nodeField()->setCurrentIndex(0);
    // Without the patient filter, the modality alone has to empty the list, and after it the date
    // alone has to find the study.
    dialog->patientField()->clear();
    dialog->modalityField()->setText(QStringLiteral("ct"));
    QVERIFY(dialog->find());
    QCOMPARE(dialog->results()->topLevelItemCount(), 0);
    dialog->modalityField()->clear();
    dialog->dateField()->setText(QStringLiteral("20240105"));  // the phantom's study date
    QVERIFY(dialog->find());
    QCOMPARE(dialog->results()->topLevelItemCount(), 1);
    dialog->dateField()->setText(QStringLiteral("2024-01-05"));
    QVERIFY(!dialog->find());
    // Exactly one alert: the search that matched nothing succeeded with an empty list and raised
    // none, while the malformed date is refused.
    QCOMPARE(alerts_->alerts.size(), std::size_t{1});
    QCOMPARE(alerts_->alerts[0].title, std::string("Cannot search the PACS"));
    QCOMPARE(dialog->results()->topLevelItemCount(), 1);  // the last list stays
  }

  void retrieveOpensTheSeriesWhileTheEventLoopGoesOn() {
    auto dialog = dialogOn(QStringLiteral("orthanc"));
    findAndSelectPhantom(*dialog);
    int lastDone = 0, lastTotal = 0;
    connect(dialog.get(), &PacsDialog::progressed, [&](int done, int total) { lastDone = done, lastTotal = total; });
    ViewerWindow* w = nullptr;
    const int ticks = ticksDuring([&] { w = dialog->retrieve(); });
    QVERIFY(w);
    // More than 5 ticks means events were handled for over 100 ms of the retrieval.
    QVERIFY2(ticks > 5, "the event loop stood still during the retrieval");
    QCOMPARE(w->viewer()->pixList().size(), std::size_t{48});
    QCOMPARE(w->facts().uid.toStdString(), phantomSeries_);
    QCOMPARE(lastDone, 48);
    QCOMPARE(lastTotal, 48);
    // filesIn counts dot files too, so exactly 48 also shows that nothing extra was left beside
    // the images.
    QCOMPARE(filesIn(cacheOfPhantom()).size(), std::size_t{48});
    QCOMPARE(dialog->result(), int(QDialog::Accepted));
    QVERIFY(alerts_->alerts.empty());
  }

  void cancelLeavesWholeFilesAndTheNextRetrievalFetchesTheRest() {
    auto dialog = dialogOn(QStringLiteral("orthanc"));
    findAndSelectPhantom(*dialog);
    bool clicked = false;
    connect(dialog.get(), &PacsDialog::progressed, [&](int done, int) {
      // The click comes from inside the progress signal, so it lands in the middle of the
      // retrieval. The flag keeps it to one click, as progress may be reported again afterwards.
      if (done >= 10 && !clicked) {
        clicked = true;
        QVERIFY(dialog->cancelButton()->isEnabled());
        dialog->cancelButton()->click();
      }
    });
    // Cancelling gives no window and no alert; the outcome is told in the status line only.
    QCOMPARE(dialog->retrieve(), nullptr);
    QVERIFY(alerts_->alerts.empty());
    QVERIFY(dialog->statusLine()->text().startsWith(QStringLiteral("Retrieval cancelled: ")));
    QVERIFY(!dialog->busy());
    QVERIFY(!dialog->cancelButton()->isEnabled());
    const auto kept = filesIn(cacheOfPhantom());
    // The count is a range, since more images may arrive between the click and the actual stop. At
    // least the 10 already reported must be kept, and fewer than 48 shows that the cancel took
    // effect.
    QVERIFY2(kept.size() >= 10 && kept.size() < 48, std::to_string(kept.size()).c_str());
    for (const fs::path& file : kept) QVERIFY2(file.filename().string()[0] != '.', file.c_str());
    // Whole files only: the loader reads every one.
    const SeriesLoadResult partial = loadDicomSeries(cacheOfPhantom());
    QCOMPARE(partial.errorMessage(), std::string());
    QCOMPARE(partial.images.size(), kept.size());

    // A null signal receiver and slot drop every connection to progressed, so the second retrieval
    // runs without the cancelling callback.
    disconnect(dialog.get(), &PacsDialog::progressed, nullptr, nullptr);
    ViewerWindow* w = dialog->retrieve();
    QVERIFY(w);
    QCOMPARE(w->viewer()->pixList().size(), std::size_t{48});
  }

  void sendsRoisAsAnRtStructOfTheStudyAndRefusesASeriesMadeInMemory() {
    ViewerWindow* w = app_->openSeries(QString::fromStdString(phantomDir_.string()));
    QVERIFY(w);
    w->resize(1000, 640);
    QVERIFY(QTest::qWaitForWindowExposed(w));
    w->toolAction(RoiTool::Rectangle)->trigger();
    // toCanvas maps image coordinates to widget positions, so it is called only after the window
    // has its size and is exposed. The two drags draw separate rectangles, about 40 by 30 and 20
    // by 10 image pixels.
    drag(w->canvas(), w->canvas()->toCanvas({100, 100}), w->canvas()->toCanvas({140, 130}));
    w->toolAction(RoiTool::Rectangle)->trigger();
    drag(w->canvas(), w->canvas()->toCanvas({20, 20}), w->canvas()->toCanvas({40, 30}));
    // Two separate ROIs under one name, as two propagations in one minute leave them.
    QCOMPARE(w->viewer()->roiList()[0].size(), std::size_t{2});
    // With equal names, the comparison of shapes further down would fail if the round trip merged
    // the two ROIs into one.
    for (const RoiPtr& roi : w->viewer()->roiList()[0]) roi->setName("Kesto_240105_1000");
    // Comparing the error text instead of a flag puts the reason in the test log when sending
    // fails.
    QCOMPARE(testing::errorOf(sendRoisToPacs(*w, QStringLiteral("orthanc"))), std::string());

    const std::string query =
        nlohmann::json{{"Level", "Study"}, {"Expand", true}, {"Query", {{"StudyInstanceUID", phantomStudy_}}}}.dump();
    // Asks the server itself, apart from the viewer's own search. "Expand" returns whole study
    // objects instead of bare identifiers, so the "Series" list can be read directly.
    const nlohmann::json studies = nlohmann::json::parse(server_->rest("/tools/find", &query));
    QCOMPARE(studies.size(), std::size_t{1});
    std::vector<std::string> modalities;
    for (const auto& id : studies[0]["Series"]) {
      const nlohmann::json series = nlohmann::json::parse(server_->rest("/series/" + id.get<std::string>()));
      modalities.push_back(series["MainDicomTags"]["Modality"]);
    }
    // The order of the series is not relied on; sorting makes the comparison exact. Two entries
    // also mean that a single send created a single RT Structure Set.
    std::sort(modalities.begin(), modalities.end());
    QCOMPARE(modalities, (std::vector<std::string>{"MR", "RTSTRUCT"}));

    // Open from PACS lists the ROIs apart from the images, and brings them back with the series.
    auto dialog = dialogOn(QStringLiteral("orthanc"));
    findAndSelectPhantom(*dialog);
    QTreeWidgetItem* study = dialog->results()->topLevelItem(0);
    QCOMPARE(study->childCount(), 2);
    QCOMPARE(study->child(1)->text(0), QStringLiteral("Series 901"));
    QCOMPARE(study->child(1)->text(2), QStringLiteral("RTSTRUCT"));
    ViewerWindow* back = dialog->retrieve();
    QVERIFY(back);
    QVERIFY2(alerts_->alerts.empty(), alerts_->alerts.empty() ? "" : alerts_->alerts[0].message.c_str());
    // Reduces a viewer to image index, name, family and rectangle for each ROI. The vectors are
    // compared in order and exactly, so a moved, renamed, lost or reordered ROI fails the case.
    auto shapes = [](const ViewerController& viewer) {
      std::vector<std::tuple<std::size_t, std::string, std::int32_t, Rect2D>> out;
      const RoiDocument document = roiDocumentFromViewer(viewer);
      for (const DocumentImage& image : document.images)
        for (const DocumentRoi& roi : image.rois) out.emplace_back(image.index, roi.name, roi.family, roi.rect);
      return out;
    };
    QCOMPARE(shapes(*back->viewer()), shapes(*w->viewer()));
    // ROIs that arrive with the series do not count as unsaved edits.
    QCOMPARE(back->history().roisUnsaved(), false);

    // A search for MR images lists no RT Structure Set; the series still comes with its ROIs.
    auto mrOnly = dialogOn(QStringLiteral("orthanc"));
    mrOnly->modalityField()->setText(QStringLiteral("MR"));
    findAndSelectPhantom(*mrOnly);
    QCOMPARE(mrOnly->results()->topLevelItem(0)->childCount(), 1);
    ViewerWindow* again = mrOnly->retrieve();
    QVERIFY(again);
    QVERIFY2(alerts_->alerts.empty(), alerts_->alerts.empty() ? "" : alerts_->alerts[0].message.c_str());
    QCOMPARE(shapes(*again->viewer()), shapes(*w->viewer()));

    ViewerWindow* demo = app_->openDemo();
    const Status refused = sendRoisToPacs(*demo, QStringLiteral("orthanc"));
    QVERIFY(!refused.ok() && refused.error().message.find("made in memory") != std::string::npos);
  }

  // A closed port and a listener that never answers: an alert within the timeouts, and
  // the windows are redrawn meanwhile.
  void anUnreachableNodeGivesAnAlertNotAHang() {
    const QString closed = QStringLiteral("ORTHANC@127.0.0.1:%1").arg(testing::freeLoopbackPort());
    // The closed port is refused outright. For the silent one the kernel completes the TCP
    // connection, so the wait is for an association reply that never comes.
    for (const QString& node : {closed, QStringLiteral("silent")}) {
      auto dialog = dialogOn(node);
      QElapsedTimer clock;
      clock.start();
      // Starts as true so that only a false returned by find can pass the check.
      bool found = true;
      const int ticks = ticksDuring([&] { found = dialog->find(); });
      QVERIFY(!found);
      QVERIFY2(clock.elapsed() < 10000, qPrintable(node));
      QCOMPARE(alerts_->alerts.size(), std::size_t{1});
      QCOMPARE(alerts_->alerts[0].title, std::string("Cannot search the PACS"));
      if (node == QLatin1String("silent")) {
        // Over 20 ticks is more than 400 ms of live event loop within the 2 s timeout. The closed
        // port can fail at once, so no ticks are asked of it.
        QVERIFY2(ticks > 20, "the event loop stood still while the association timed out");
        QVERIFY(alerts_->alerts[0].message.find("within 2 s") != std::string::npos);
      }
      // Each node must raise exactly one alert of its own, so the list is emptied between rounds.
      alerts_->alerts.clear();
    }
    // Sending to it, and to a node that is no address.
    ViewerWindow* w = app_->openSeries(QString::fromStdString(phantomDir_.string()));
    QVERIFY(w);
    QVERIFY(!sendRoisToPacs(*w, closed).ok());
    QVERIFY(!sendRoisToPacs(*w, QStringLiteral("nowhere")).ok());
  }
};

}  // namespace vantrel

// Creates the QApplication that the widgets need, then runs the slots. The .moc file is included
// below because the Q_OBJECT class is defined in this .cpp file.
QTEST_MAIN(vantrel::PacsViewerTest)
#include "pacs_viewer_test.moc"
