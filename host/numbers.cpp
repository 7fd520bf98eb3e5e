/*
 * Turns numbers into text and back without regard to the locale, and narrows doubles and 64-bit
 * integers to smaller types with a defined result whatever the input. The functions keep no state
 * and do not depend on one another. The floating-point ones test the range before they cast,
 * because casting an out-of-range double is undefined behaviour.
 */
#include "host/numbers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace vantrel {

std::string formatFixed(double value, int decimals) {
  // A NaN's sign depends on operand order, which the compiler may change: one spelling.
  if (std::isnan(value)) return "nan";
  // Largest double in fixed notation is ~309 digits before the point.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (ec != std::errc{}) return "nan";
  // to_chars writes no terminating zero, so the length has to come from `end`.
  return std::string(buffer, end);
}

std::string formatShortest(double value) {
  char buffer[64];  // the longest shortest form has 24 characters
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc{} ? std::string(buffer, end) : std::string("nan");
}

float parseLeadingFloat(std::string_view text) {
  std::size_t pos = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  const std::size_t start = pos;
  const bool negative = pos < text.size() && text[pos] == '-';
  if (negative) ++pos;
  std::size_t digits = 0;
  while (pos < text.size() && isDigit(text[pos])) ++pos, ++digits;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    while (pos < text.size() && isDigit(text[pos])) ++pos, ++digits;
  }
  // "", "-" and "." end here, while "-.5" and "5." each have a digit and go on.
  if (digits == 0) return 0.0f;
  float value = 0.0f;
  // The scan has already fixed the range, so "1.5e3" reads 1.5: the text from the 'e' on is never
  // passed.
  auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + pos, value, std::chars_format::fixed);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Too large when a digit before the point is not 0, else too small.
    bool large = false;
    // from_chars leaves `value` untouched when out of range and does not say which way. A 1 with
    // 39 zeros has a non-zero digit before the point and gives infinity; 0.00...01 has none and
    // gives 0, keeping its minus sign.
    for (std::size_t k = start; k < pos && text[k] != '.'; ++k) large = large || (text[k] >= '1' && text[k] <= '9');
    const float magnitude = large ? std::numeric_limits<float>::infinity() : 0.0f;
    return negative ? -magnitude : magnitude;
  }
  return value;
}

std::int32_t truncToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

std::int32_t saturateToInt32(std::int64_t value) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

float narrowToFloat(double value) {
  constexpr double kMax = std::numeric_limits<float>::max();
  if (value > kMax || value < -kMax) {
    // Values just past the largest float still round down to it.
    const double limit = kMax + std::ldexp(1.0, 103);
    // The largest float is 2^128 - 2^104, so the limit is halfway to 2^128. A value exactly on it
    // rounds to even, which is infinity, hence the strict comparisons.
    if (value < limit && value > -limit)
      return value > 0 ? std::numeric_limits<float>::max() : -std::numeric_limits<float>::max();
    return value > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
  }
  // NaN gets here too, as it fails both range comparisons, and stays NaN.
  return static_cast<float>(value);
}

}  // namespace vantrel
