#pragma once

// Text from outside (file names, values read from files) made safe to print in one line
// of a message: nothing in it can end the line, move the cursor or forge another line.

#include <string>
#include <string_view>

namespace vantrel {

/// How displayText writes: the case of its hex digits, and the most bytes it writes (a
/// longer text is cut between two characters or escapes and ends with "...").
struct DisplayStyle {
  bool capitalHex = false;
  std::size_t maxBytes = std::string::npos;
};

/// `text` with every byte or character that a terminal or a log reader would not show
/// as itself written as an escape: `\n`, `\r`, `\t`, `\\` for a backslash, `\xHH` for
/// other control bytes and for bytes that are not UTF-8, `\u{HHHH}` for Unicode's C1
/// and bidirectional controls. Printable UTF-8 passes unchanged.
std::string displayText(std::string_view text, DisplayStyle style = {});

}  // namespace vantrel
