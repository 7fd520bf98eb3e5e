/*
 * Builds one quoted CSV cell in a single pass over the bytes, looking one byte ahead to catch
 * two-byte control characters.
 */
#include "base/csv.h"

namespace vantrel {

std::string csvCell(std::string_view text) {
  std::string out = "\"";
  if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos) out += '\'';
  auto hex = [&out](const char* lead, unsigned value) {
    const char digits[] = "0123456789ABCDEF";
    out += lead;
    out += digits[value >> 4];
    out += digits[value & 15];
  };
  for (std::size_t k = 0; k < text.size(); ++k) {
    const auto c = static_cast<unsigned char>(text[k]);
    const auto next = k + 1 < text.size() ? static_cast<unsigned char>(text[k + 1]) : 0u;
    if (c == '"') {
      out += "\"\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      hex("\\x", c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080 to U+009F in UTF-8
      hex("\\u00", next);
      ++k;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace vantrel
