#pragma once

// What the viewer's Qt Test programs share.

#include <QString>
#include <QtGlobal>

namespace vantrel::testing {

/// Silences the offscreen platform's warning that it cannot raise windows or pass size
/// hints, which it gives every time; every other message goes on as before.
inline void quietOffscreenWarnings() {
  static QtMessageHandler previous = nullptr;
  previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtWarningMsg && message.startsWith(QLatin1String("This plugin does not support"))) return;
    if (previous) previous(type, context, message);
  });
}

}  // namespace vantrel::testing
