#pragma once

#include <string_view>

namespace vantrel {

/// Where the system's log lines go: the control window's log panel.
class LogSink {
 public:
  virtual ~LogSink() = default;
  /// Appends the text unchanged; callers carry their own line ends.
  virtual void appendPanel(std::string_view text) = 0;
};

}  // namespace vantrel
