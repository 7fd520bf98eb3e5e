#pragma once

// Values of DICOM elements as text and numbers, and the names used in messages.

#include <gdcmAttribute.h>
#include <gdcmDataSet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::dicom {

namespace fs = std::filesystem;
using gdcm::Tag;

inline const Tag kPixelData(0x7fe0, 0x0010);
inline const Tag kPerFrameGroups(0x5200, 0x9230);
inline const Tag kSharedGroups(0x5200, 0x9229);
inline constexpr std::uint32_t kUndefinedLength = 0xffffffffu;

/// `s` without the padding DICOM puts around values.
std::string_view trim(std::string_view s);
/// A text value, trimmed; none when missing or empty.
std::optional<std::string> stringValue(const gdcm::DataSet& ds, const Tag& tag);
/// A decimal number, or none.
std::optional<double> parseNumber(std::string_view s);
/// A multi-valued DS or IS; empty when missing or when any value does not parse.
std::vector<double> numbers(const gdcm::DataSet& ds, const Tag& tag);
std::optional<double> number(const gdcm::DataSet& ds, const Tag& tag);
std::optional<std::int64_t> integer(const gdcm::DataSet& ds, const Tag& tag);

/// A binary number (US, UL) of `Bytes` bytes; none when missing or of another length.
template <std::uint16_t Group, std::uint16_t Element, std::uint32_t Bytes>
std::optional<std::uint32_t> binaryNumber(const gdcm::DataSet& ds) {
  gdcm::Attribute<Group, Element> attribute;
  if (!ds.FindDataElement(attribute.GetTag())) return std::nullopt;
  const gdcm::DataElement& de = ds.GetDataElement(attribute.GetTag());
  const gdcm::ByteValue* bv = de.GetByteValue();
  if (bv == nullptr || bv->GetLength() != Bytes) return std::nullopt;
  attribute.SetFromDataElement(de);
  return attribute.GetValue();
}

template <std::uint16_t Group, std::uint16_t Element>
std::optional<std::uint32_t> unsignedShort(const gdcm::DataSet& ds) {
  return binaryNumber<Group, Element, 2>(ds);
}

template <std::uint16_t Group, std::uint16_t Element>
std::optional<std::uint32_t> unsignedLong(const gdcm::DataSet& ds) {
  return binaryNumber<Group, Element, 4>(ds);
}

std::string describeBytes(std::uint64_t bytes);
std::string hex4(std::uint32_t v);
/// "PATH: what", the path escaped for printing.
std::string named(const fs::path& path, const std::string& what);

}  // namespace vantrel::dicom
