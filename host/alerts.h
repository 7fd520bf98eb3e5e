#pragma once

#include <string>
#include <vector>

namespace vantrel {

/// The modal alert: a title, a message and the single button "OK".
class AlertPresenter {
 public:
  virtual ~AlertPresenter() = default;
  /// Returns when the user has dismissed the alert.
  virtual void runAlert(const std::string& title, const std::string& message) = 0;
};

/// Keeps every alert shown, in order; for tests and for hosts that report them later.
class RecordingAlerts : public AlertPresenter {
 public:
  struct Alert {
    std::string title;
    std::string message;
    friend bool operator==(const Alert&, const Alert&) = default;
  };
  void runAlert(const std::string& title, const std::string& message) override { alerts.push_back({title, message}); }
  std::vector<Alert> alerts;
};

}  // namespace vantrel
