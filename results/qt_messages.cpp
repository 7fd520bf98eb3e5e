/*
 * Takes over Qt's message handling for the whole process: ordinary texts go into a bounded queue,
 * which heldQtMessages copies out under the mutex the handler takes, and a fatal text goes to
 * standard error.
 */
#include "results/qt_messages.h"

#include <QString>
#include <QtGlobal>
#include <cstdio>
#include <deque>
#include <mutex>

#include "base/display_text.h"

namespace vantrel {

namespace {

// Qt calls the handler from any thread (the drawing thread among them).
std::mutex heldMutex;
std::deque<std::string>& held() {
  static std::deque<std::string> messages;
  return messages;
}
std::string& programName() {
  static std::string name;
  return name;
}

void handler(QtMsgType type, const QMessageLogContext& /*context*/, const QString& message) {
  const QByteArray text = message.toUtf8();
  if (type == QtFatalMsg) {
    const std::string said = displayText(std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    std::fprintf(stderr, "%s: the Qt library stopped: %s\n", programName().c_str(), said.c_str());
    std::fflush(stderr);
    return;  // Qt aborts
  }
  const std::lock_guard lock(heldMutex);
  // At the limit the oldest text makes room, so message 101 pushes out message 1.
  if (held().size() == kHeldQtMessages) held().pop_front();
  held().emplace_back(text.constData(), static_cast<std::size_t>(text.size()));
}

}  // namespace

void holdQtMessages(std::string_view program) {
  static const bool installed = [&] {
    // The name is stored before the handler goes in, because a fatal message reads it without
    // taking the mutex.
    programName() = program;
    qInstallMessageHandler(handler);
    return true;
  }();
  (void)installed;
}

std::vector<std::string> heldQtMessages() {
  const std::lock_guard lock(heldMutex);
  return {held().begin(), held().end()};
}

}  // namespace vantrel
