#pragma once

#include <cstdint>

namespace vantrel {

/// Sobel gradient magnitude of one 3 x 3 neighbourhood (nine floats, row by row from the
/// top), in single precision and in the written order of operations.
float sobelOperator(const float* neighbourhood);

/// Writes the Sobel gradient magnitude of every interior pixel of `source` into
/// `destination`; row 0, row rows - 1, column 0 and column columns - 1 are not written,
/// and nothing at all with fewer than 3 rows or columns. Allocates nothing.
/// Limits: both planes hold rows x columns floats (row stride `columns`) and are distinct.
void applySobelOperatorOn(const float* source, float* destination, std::int32_t rows, std::int32_t columns);

}  // namespace vantrel
