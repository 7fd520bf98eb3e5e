#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantrel {

/// printf's "%.Nf" of a double, with a full stop whatever the locale; NaN reads "nan" whatever its sign.
std::string formatFixed(double value, int decimals);

/// The shortest decimal that reads back as the same double, locale-free (std::to_chars).
std::string formatShortest(double value);

/// The decimal number at the start of `text`, after any leading white space: an optional
/// minus sign, digits and an optional fraction after a full stop. No exponent, no plus
/// sign, no "inf" or "nan": anything else reads 0. Out-of-range magnitudes read +-inf.
float parseLeadingFloat(std::string_view text);

/// Truncation toward zero into int32, saturating at the limits; NaN gives 0.
std::int32_t truncToInt32(double value);

/// An int64 count or size clamped into the int32 range.
std::int32_t saturateToInt32(std::int64_t value);

/// double to float as the hardware does it, without undefined behaviour: magnitudes past
/// the float range give +-inf.
float narrowToFloat(double value);

}  // namespace vantrel
