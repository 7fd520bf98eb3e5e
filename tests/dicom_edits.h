#pragma once

// Byte edits of explicit VR little endian DICOM files, for making bad inputs from good
// ones: the seed corpora and the robustness tests share them.

#include <cstdint>
#include <string>

namespace vantrel::testing {

/// The offset of the element header (group, element) with that VR, or npos.
inline std::size_t findElement(const std::string& bytes, std::uint16_t group, std::uint16_t element, const char* vr) {
  const std::string header{static_cast<char>(group & 0xff),
                           static_cast<char>(group >> 8),
                           static_cast<char>(element & 0xff),
                           static_cast<char>(element >> 8),
                           vr[0],
                           vr[1]};
  return bytes.find(header);
}

/// Gives the element another element number (same group, same VR), which drops it from
/// what a reader looks for while keeping the file well formed. False when not found.
inline bool renameElement(std::string& bytes, std::uint16_t group, std::uint16_t element, const char* vr,
                          std::uint16_t newElement) {
  const std::size_t at = findElement(bytes, group, element, vr);
  if (at == std::string::npos) return false;
  bytes[at + 2] = static_cast<char>(newElement & 0xff);
  bytes[at + 3] = static_cast<char>(newElement >> 8);
  return true;
}

/// Sets the value of a US element. False when not found.
inline bool setUnsignedShort(std::string& bytes, std::uint16_t group, std::uint16_t element, std::uint16_t value) {
  const std::size_t at = findElement(bytes, group, element, "US");
  if (at == std::string::npos || at + 10 > bytes.size()) return false;
  bytes[at + 8] = static_cast<char>(value & 0xff);
  bytes[at + 9] = static_cast<char>(value >> 8);
  return true;
}

/// Replaces the first `from` by `to` of the same length. False when not found.
inline bool replaceSameLength(std::string& bytes, const std::string& from, const std::string& to) {
  const std::size_t at = bytes.find(from);
  if (at == std::string::npos || from.size() != to.size()) return false;
  bytes.replace(at, from.size(), to);
  return true;
}

}  // namespace vantrel::testing
