// vantrel-viewer [SERIES] [--demo]: the desktop viewer with the vantrel plug-in.

#include <QApplication>
#include <QCommandLineParser>

#include "viewer/message_box_alerts.h"
#include "viewer/viewer_app.h"
#include "viewer/viewer_window.h"

int main(int argc, char** argv) {
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("vantrel-viewer"));
  QApplication::setApplicationVersion(QStringLiteral("0.1"));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral("Opens dynamic DICOM series, lets you draw ROIs and propagate them with the vantrel plug-in."));
  parser.addHelpOption();
  parser.addVersionOption();
  parser.addPositionalArgument(QStringLiteral("SERIES"), QStringLiteral("A DICOM file, or a folder searched recursively."), QStringLiteral("[SERIES]"));
  const QCommandLineOption demo(QStringLiteral("demo"), QStringLiteral("Open the built-in phantom series."));
  parser.addOption(demo);
  parser.process(application);
  const QStringList series = parser.positionalArguments();
  if (series.size() > 1) {
    parser.showHelp(1);
  }

  vantrel::MessageBoxAlerts alerts;
  vantrel::ViewerApp app(alerts);
  if (parser.isSet(demo)) app.openDemo();
  if (!series.isEmpty()) app.openSeries(series.front());
  if (app.windows().empty()) app.newWindow();
  return application.exec();
}
