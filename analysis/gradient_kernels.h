#pragma once

// The gradient filter's pieces for the matcher, the tests and the benchmarks.

#include <cstddef>
#include <cstdint>

namespace vantrel {

/// The Sobel gradient magnitude of n consecutive pixels of one row, `centre` pointing at
/// the first: pixel k reads columns k - 1 to k + 1 of `above`, `centre` and `below`. Each
/// result equals sobelOperator's on that neighbourhood, bit for bit.
/// Limits: `out` overlaps none of the three rows.
void sobelRow(const float* above, const float* centre, const float* below, float* out, std::ptrdiff_t n);

/// applySobelOperatorOn done literally, a gather and a sobelOperator call per pixel: the
/// oracle of the tests and the baseline of the benchmarks.
void applySobelOperatorOnReference(const float* source, float* destination, std::int32_t rows, std::int32_t columns);

}  // namespace vantrel
