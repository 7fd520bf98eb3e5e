#pragma once

#include <QPointer>
#include <QWidget>

#include "host/alerts.h"

namespace vantrel {

/// The toolkit's modal alert as a QMessageBox: the title, the message and the single
/// button "OK"; returns when it is dismissed.
class MessageBoxAlerts : public AlertPresenter {
 public:
  void runAlert(const std::string& title, const std::string& message) override;
  /// The window the alerts are shown over; none for application-modal boxes.
  void setParent(QWidget* parent) { parent_ = parent; }

 private:
  QPointer<QWidget> parent_;
};

}  // namespace vantrel
