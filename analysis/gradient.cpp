/*
 * Computes the Sobel gradient magnitude of a plane of floats, one row at a time.
 * applySobelOperatorOn walks the interior rows and hands each to sobelRow, which takes the AVX2 or
 * the four-lane version according to kernelPath(). Both leave the pixels that do not fill a vector
 * to sobelTail, and so to the scalar sobelOperator. The arithmetic is written out three times in
 * the same order, so a change to one copy has to be made in the others too.
 */
#include "analysis/gradient.h"

#include <cmath>
#include <cstddef>

#include "analysis/gradient_kernels.h"
#include "analysis/template_matching_kernels.h"

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace vantrel {

// gx is the left column less the right and gy the top row less the bottom; squaring drops their
// signs. The centre, e[4], has weight 0 in both and is not read. A vertical edge with columns 0,
// 0, 1 gives gx = -4 and gy = 0, so a magnitude of 4.
float sobelOperator(const float* e) {
  // Left to right, one rounding per operation: the last bit of the result depends on it.
  const float two = 2.0f;
  float gx = e[0] - e[2];
  gx = gx + two * e[3];
  gx = gx - two * e[5];
  gx = gx + e[6];
  gx = gx - e[8];
  float gy = e[0] + two * e[1];
  gy = gy + e[2];
  gy = gy - e[6];
  gy = gy - two * e[7];
  gy = gy - e[8];
  const float gx2 = gx * gx;
  const float gy2 = gy * gy;
  return std::sqrt(gx2 + gy2);
}

namespace {

// Whole rows run through vectors: every lane does sobelOperator's operations in its order,
// and IEEE single precision gives each lane the same bits as the scalar code. The vector
// types never cross this file, so the vector-ABI notes do not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

void sobelTail(const float* above, const float* centre, const float* below, float* out, std::ptrdiff_t k,
               std::ptrdiff_t n) {
  // k comes in where the vector loop stopped, so nothing runs when the row was a whole number of
  // vectors.
  for (; k < n; ++k) {
    const float block[9] = {above[k - 1],  above[k],     above[k + 1], centre[k - 1], centre[k],
                            centre[k + 1], below[k - 1], below[k],     below[k + 1]};
    out[k] = sobelOperator(block);
  }
}

using Floats = float __attribute__((vector_size(16)));

// Copying bytes makes no demand on alignment, which matters because neighbouring loads start one
// float apart.
[[gnu::always_inline]] inline Floats loadFloats(const float* p) {
  Floats v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}

void sobelRowPortable(const float* above, const float* centre, const float* below, float* out, std::ptrdiff_t n) {
  constexpr std::ptrdiff_t L = sizeof(Floats) / sizeof(float);
  const Floats two = Floats{} + 2.0f;
  std::ptrdiff_t k = 0;
  // The furthest load ends at column k + L, at most n, which pixel n - 1 needs as its right
  // neighbour anyway. With n = 10 the blocks start at 0 and 4, and the tail does pixels 8 and 9.
  for (; k + L <= n; k += L) {
    const Floats a0 = loadFloats(above + k - 1), a1 = loadFloats(above + k), a2 = loadFloats(above + k + 1);
    const Floats b0 = loadFloats(centre + k - 1), b2 = loadFloats(centre + k + 1);
    const Floats c0 = loadFloats(below + k - 1), c1 = loadFloats(below + k), c2 = loadFloats(below + k + 1);
    Floats gx = a0 - a2;
    gx = gx + two * b0;
    gx = gx - two * b2;
    gx = gx + c0;
    gx = gx - c2;
    Floats gy = a0 + two * a1;
    gy = gy + a2;
    gy = gy - c0;
    gy = gy - two * c1;
    gy = gy - c2;
    const Floats sum = gx * gx + gy * gy;
    Floats root;
#if defined(__SSE2__)
    root = __builtin_ia32_sqrtps(sum);
#else
    for (std::ptrdiff_t l = 0; l < L; ++l) root[l] = std::sqrt(sum[l]);
#endif
    __builtin_memcpy(out + k, &root, sizeof root);
  }
  sobelTail(above, centre, below, out, k, n);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The target attribute permits AVX2 instructions in this function alone, so callers must first
// know that the processor has them. Multiplies and adds stay separate: a fused one would round
// once instead of twice and could change the last bit.
__attribute__((target("avx2"))) void sobelRowAvx2(const float* above, const float* centre, const float* below,
                                                  float* out, std::ptrdiff_t n) {
  const __m256 two = _mm256_set1_ps(2.0f);
  std::ptrdiff_t k = 0;
  // Eight pixels a turn: with n = 19 the blocks start at 0 and 8, and the tail does 16 to 18.
  for (; k + 8 <= n; k += 8) {
    const __m256 a0 = _mm256_loadu_ps(above + k - 1), a1 = _mm256_loadu_ps(above + k),
                 a2 = _mm256_loadu_ps(above + k + 1);
    const __m256 b0 = _mm256_loadu_ps(centre + k - 1), b2 = _mm256_loadu_ps(centre + k + 1);
    const __m256 c0 = _mm256_loadu_ps(below + k - 1), c1 = _mm256_loadu_ps(below + k),
                 c2 = _mm256_loadu_ps(below + k + 1);
    __m256 gx = _mm256_sub_ps(a0, a2);
    gx = _mm256_add_ps(gx, _mm256_mul_ps(two, b0));
    gx = _mm256_sub_ps(gx, _mm256_mul_ps(two, b2));
    gx = _mm256_add_ps(gx, c0);
    gx = _mm256_sub_ps(gx, c2);
    __m256 gy = _mm256_add_ps(a0, _mm256_mul_ps(two, a1));
    gy = _mm256_add_ps(gy, a2);
    gy = _mm256_sub_ps(gy, c0);
    gy = _mm256_sub_ps(gy, _mm256_mul_ps(two, c1));
    gy = _mm256_sub_ps(gy, c2);
    const __m256 sum = _mm256_add_ps(_mm256_mul_ps(gx, gx), _mm256_mul_ps(gy, gy));
    _mm256_storeu_ps(out + k, _mm256_sqrt_ps(sum));
  }
  sobelTail(above, centre, below, out, k, n);
}
#endif

}  // namespace

void sobelRow(const float* above, const float* centre, const float* below, float* out, std::ptrdiff_t n) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kernelPath() == KernelPath::avx2) return sobelRowAvx2(above, centre, below, out, n);
#endif
  sobelRowPortable(above, centre, below, out, n);
}

void applySobelOperatorOn(const float* source, float* destination, std::int32_t rows, std::int32_t columns) {
  if (rows < 3 || columns < 3) return;
  // Indexes in ptrdiff_t: the same values as int32 wherever the plane fits, and no overflow.
  const std::ptrdiff_t w = columns;
  for (std::ptrdiff_t i = 1; i < rows - 1; ++i) {
    // Starts at column 1, so that pixel 0 of the row finds its left neighbour in column 0. With w
    // = 5, the w - 2 = 3 pixels are columns 1 to 3, and the last one reads column 4.
    const float* centre = source + i * w + 1;
    sobelRow(centre - w, centre, centre + w, destination + i * w + 1, w - 2);
  }
}

void applySobelOperatorOnReference(const float* source, float* destination, std::int32_t rows, std::int32_t columns) {
  if (rows < 3 || columns < 3) return;
  const std::ptrdiff_t w = columns;
  float block[9];
  for (std::ptrdiff_t i = 1; i < rows - 1; ++i) {
    for (std::ptrdiff_t j = 1; j < w - 1; ++j) {
      for (std::ptrdiff_t k = -1; k <= 1; ++k) {
        const float* row = source + (i + k) * w + j;
        // Offsets of -1 to 1 become indexes 0 to 8, row by row: the right neighbour, k = 0 and l =
        // 1, lands in block[5].
        for (std::ptrdiff_t l = -1; l <= 1; ++l) block[(k + 1) * 3 + (l + 1)] = row[l];
      }
      destination[i * w + j] = sobelOperator(block);
    }
  }
}

}  // namespace vantrel
