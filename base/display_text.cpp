/*
 * Turns text into a printable line by taking one character at a time from its front, choosing
 * either the character itself or an escape, and appending that piece whole. Bytes from 0x80 up go
 * through a strict UTF-8 decoder first, whose code point decides whether the character is shown.
 */
#include "base/display_text.h"

#include <algorithm>
#include <cstdint>

namespace vantrel {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s` (0 when it is not one)
// and the code point it encodes.
std::size_t utf8Sequence(std::string_view s, std::uint32_t& codePoint) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = b(0);
  std::size_t length = 0;
  std::uint32_t min = 0;
  // The lead byte gives the length and its payload bits; C3 A9 decodes as 3 << 6 | 0x29 = U+00E9.
  // `min` is the smallest code point that needs this length, so the overlong E0 80 80 is rejected
  // below.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, codePoint = lead & 0x1fu, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, codePoint = lead & 0x0fu, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, codePoint = lead & 0x07u, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    codePoint = codePoint << 6 | (b(i) & 0x3fu);
  }
  if (codePoint < min || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) return 0;
  return length;
}

// C1 controls and the characters that reorder the text around them on screen.
bool invisibleControl(std::uint32_t c) {
  return (c >= 0x80 && c <= 0x9f) || c == 0x061c || c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069) || c == 0x2028 || c == 0x2029;
}

}  // namespace

std::string displayText(std::string_view text, DisplayStyle style) {
  const char* const hex = style.capitalHex ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(std::min(text.size(), style.maxBytes));
  std::string piece;
  while (!text.empty()) {
    piece.clear();
    const auto byte = static_cast<unsigned char>(text.front());
    auto hexByte = [&] { piece = {'\\', 'x', hex[byte >> 4], hex[byte & 15]}; };
    std::size_t length = 1;
    if (byte < 0x80) {
      switch (byte) {
        case '\n':
          piece = "\\n";
          break;
        case '\r':
          piece = "\\r";
          break;
        case '\t':
          piece = "\\t";
          break;
        case '\\':
          piece = "\\\\";
          break;
        default:
          if (byte < 0x20 || byte == 0x7f) {
            hexByte();
          } else {
            piece = static_cast<char>(byte);
          }
      }
    } else {
      std::uint32_t codePoint = 0;
      length = utf8Sequence(text, codePoint);
      // Only the one bad byte is consumed, so decoding resumes at the very next byte and a valid
      // character there survives.
      if (length == 0) {
        hexByte();
        length = 1;
      } else if (invisibleControl(codePoint)) {
        piece = "\\u{";
        for (int shift = codePoint > 0xffff ? 20 : 12; shift >= 0; shift -= 4) piece += hex[(codePoint >> shift) & 15];
        piece += '}';
      } else {
        piece.assign(text.substr(0, length));
      }
    }
    // Checked before appending, so no escape or character is split. The dots come on top of
    // maxBytes, making a cut result up to three bytes longer.
    if (out.size() + piece.size() > style.maxBytes) return out + "...";
    out += piece;
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace vantrel
