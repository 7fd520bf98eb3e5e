#pragma once

// Cells of the CSV files vantrel writes, for the spreadsheets that open them.

#include <string>
#include <string_view>

namespace vantrel {

/// A text cell that spreadsheets keep as text: always quoted, `"` doubled; a first
/// character that would start a formula (= + - @, or tab or CR, which some strip first)
/// gets an apostrophe before it; control characters (C0, DEL, C1) are written as escapes
/// such as \n and \x1B, so a cell never breaks a row.
std::string csvCell(std::string_view text);

}  // namespace vantrel
