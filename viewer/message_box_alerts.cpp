/*
 * Shows an alert as a warning box and blocks in a nested event loop until the user dismisses it.
 */
#include "viewer/message_box_alerts.h"

#include <QMessageBox>
#include <QPushButton>

namespace vantrel {

void MessageBoxAlerts::runAlert(const std::string& title, const std::string& message) {
  // A parent destroyed meanwhile reads as null here.
  QMessageBox box(QMessageBox::Warning, QString::fromStdString(title), QString::fromStdString(message),
                  QMessageBox::NoButton, parent_.data());
  box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
  box.setWindowModality(Qt::ApplicationModal);
  box.exec();
}

}  // namespace vantrel
