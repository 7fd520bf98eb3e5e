#pragma once

#include <functional>

#include "host/alerts.h"
#include "host/match_observer.h"
#include "host/notification_center.h"
#include "host/viewer_controller.h"

namespace vantrel {

/// Local date and time, as the ROI names need them.
struct LocalDateTime {
  int year = 2000;  // full year
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;     // 0..23
  int minute = 0;   // 0..59
};

/// The machine's local time now.
LocalDateTime systemLocalTime();

/// Everything of the host that the plug-in reaches: its viewers, its notification centre,
/// its alerts and its clock. One per process in a real host; one per test in tests.
class Host {
 public:
  explicit Host(AlertPresenter& alerts) : alerts_(alerts), viewers_(notifications_) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  ViewerRegistry& viewers() { return viewers_; }
  NotificationCenter& notifications() { return notifications_; }
  AlertPresenter& alerts() { return alerts_; }

  LocalDateTime now() const { return clock_ ? clock_() : systemLocalTime(); }
  /// Replaces the clock, so that tests can fix the date in ROI names.
  void setClock(std::function<LocalDateTime()> clock) { clock_ = std::move(clock); }

  /// The listener of motion-corrected steps, or none (then the steps compute nothing for it).
  MatchObserver* matchObserver() const { return matchObserver_; }
  void setMatchObserver(MatchObserver* observer) { matchObserver_ = observer; }

 private:
  AlertPresenter& alerts_;
  NotificationCenter notifications_;
  ViewerRegistry viewers_;
  std::function<LocalDateTime()> clock_;
  MatchObserver* matchObserver_ = nullptr;
};

}  // namespace vantrel
