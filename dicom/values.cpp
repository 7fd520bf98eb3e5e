/*
 * Turns the raw bytes of a data element into trimmed text, and that text into numbers, with an
 * empty result where nothing usable is found. integer builds on number, number on numbers, and
 * numbers splits the text from stringValue at each backslash and gives the parts to parseNumber.
 */
#include "dicom/values.h"

#include <charconv>

#include "base/display_text.h"

namespace vantrel::dicom {

std::string_view trim(std::string_view s) {
  const auto isPad = [](char c) { return c == ' ' || c == '\0' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && isPad(s.front())) s.remove_prefix(1);
  while (!s.empty() && isPad(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<std::string> stringValue(const gdcm::DataSet& ds, const Tag& tag) {
  if (!ds.FindDataElement(tag)) return std::nullopt;
  const gdcm::ByteValue* bv = ds.GetDataElement(tag).GetByteValue();
  if (bv == nullptr || bv->GetPointer() == nullptr) return std::nullopt;
  const std::string_view text = trim(std::string_view(bv->GetPointer(), bv->GetLength()));
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::optional<double> parseNumber(std::string_view s) {
  s = trim(s);
  // std::from_chars takes a minus sign but no plus, which DS and IS allow.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be used up, so 12abc gives none; from_chars also reads inf and nan, hence
  // the finite test.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

// A multi-valued DS or IS; empty when missing or when any value does not parse.
std::vector<double> numbers(const gdcm::DataSet& ds, const Tag& tag) {
  const auto text = stringValue(ds, tag);
  std::vector<double> values;
  if (!text) return values;
  std::string_view rest = *text;
  while (true) {
    const auto cut = rest.find('\\');
    // An empty part between two backslashes does not parse, and so voids the whole list.
    const auto value = parseNumber(rest.substr(0, cut));
    if (!value) return {};
    values.push_back(*value);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  return values;
}

std::optional<double> number(const gdcm::DataSet& ds, const Tag& tag) {
  const auto values = numbers(ds, tag);
  if (values.empty()) return std::nullopt;
  return values.front();
}

std::optional<std::int64_t> integer(const gdcm::DataSet& ds, const Tag& tag) {
  const auto value = number(ds, tag);
  // 9.0e15 is below 2^53, so doubles up to it hold whole numbers exactly and the cast cannot
  // overflow; 3.0 passes, 3.5 does not.
  if (!value || *value != std::trunc(*value) || std::fabs(*value) > 9.0e15) return std::nullopt;
  return static_cast<std::int64_t>(*value);
}

std::string describeBytes(std::uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

// Only the low 16 bits show: 0x12345 gives 2345.
std::string hex4(std::uint32_t v) {
  const char* digits = "0123456789ABCDEF";
  return {digits[(v >> 12) & 15], digits[(v >> 8) & 15], digits[(v >> 4) & 15], digits[v & 15]};
}

std::string named(const fs::path& path, const std::string& what) { return displayText(path.string()) + ": " + what; }

}  // namespace vantrel::dicom
