// vantrel-viewer [SERIES] [--demo]: the desktop viewer with the vantrel plug-in.

#include <QApplication>
#include <QCommandLineParser>
#include <QStringList>
#include <cstdio>
#include <cstdlib>

#include "results/qt_messages.h"
#include "viewer/message_box_alerts.h"
#include "viewer/viewer_app.h"
#include "viewer/viewer_window.h"

namespace {

// Qt's messages while the platform starts, held back: without a display Qt prints three
// warnings and then aborts; the user gets one line and status 1 instead.
QStringList startupMessages;
// The handler that was installed before startupHandler; main sets it, and fatal messages not about
// the platform plugin go on to it.
QtMessageHandler qtHandler = nullptr;

// Runs for each Qt message while installed. Non-fatal ones are only stored, for main to issue
// again once the application exists; a fatal one is examined together with those stored before it.
void startupHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type != QtFatalMsg) {
    startupMessages << message;
    return;
  }
  // The fatal text's first line is the fallback reason; a stored message about the display
  // connection replaces it, the last such one winning.
  QString reason = message.section(QLatin1Char('\n'), 0, 0);
  for (const QString& m : startupMessages) {
    if (m.contains(QLatin1String("could not connect to display"))) reason = m;
  }
  if (message.contains(QLatin1String("platform plugin"))) {
    const QByteArray display = qgetenv("DISPLAY");
    std::fprintf(
        stderr,
        "vantrel-viewer: no display to open its windows on (%s%s); run it in a desktop session, or set DISPLAY\n",
        qPrintable(reason.trimmed()), display.isEmpty() ? ", DISPLAY is not set" : "");
    // _Exit runs no destructors or exit handlers and need not flush streams, hence the explicit
    // flush. Returning from a fatal message would let Qt abort instead.
    std::fflush(stderr);
    std::_Exit(1);
  }
  qtHandler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to precede QApplication, whose constructor loads the platform plugin and may fail there.
  qtHandler = qInstallMessageHandler(startupHandler);
  QApplication application(argc, argv);
  vantrel::holdQtMessages("vantrel-viewer");  // the startup's messages with the rest
  // Must not run with startupHandler still installed: each qWarning would then append to the list
  // being iterated. The "%s" keeps percent signs in a message from being read as formats.
  for (const QString& m : startupMessages) qWarning("%s", qPrintable(m));
  startupMessages.clear();
  QApplication::setApplicationName(QStringLiteral("vantrel-viewer"));
  QApplication::setOrganizationName(QStringLiteral("vantrel"));  // where QSettings keeps the window's size
  QApplication::setApplicationVersion(QStringLiteral("0.1"));

  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Opens dynamic DICOM series, lets you draw ROIs and propagate them with the vantrel plug-in."));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument(QStringLiteral("SERIES"),
                               QStringLiteral("A DICOM file, or a folder searched recursively."),
                               QStringLiteral("[SERIES]"));
  const QCommandLineOption demo(QStringLiteral("demo"), QStringLiteral("Open the built-in phantom series."));
  parser.addOption(demo);
  // Exits the process itself for --help, --version or an unknown option, so no window is created
  // in those cases.
  parser.process(application);
  const QStringList series = parser.positionalArguments();
  if (series.size() > 1) {
    parser.showHelp(1);
  }

  // Declared before app, which is given a reference to it, so that it is destroyed after app.
  vantrel::MessageBoxAlerts alerts;
  vantrel::ViewerApp app(alerts);
  if (parser.isSet(demo)) app.openDemo();
  if (!series.isEmpty()) app.openSeries(series.front());
  if (app.windows().empty()) app.newWindow();
  return application.exec();
}
