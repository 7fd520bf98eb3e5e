// The portable path's kernels, in GCC/Clang vector types: SSE2 on x86-64, NEON on arm64,
// plain words elsewhere. Built with no instruction-set flag, so it runs everywhere. It
// counts two words per operation where AVX2 counts four, without AVX's three-operand forms,
// and the counting dominates the matching.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "analysis/template_matching_bounds.h"
#include "analysis/template_matching_harley_seal.h"
#include "analysis/template_matching_layout.h"

namespace vantrel::matching {
namespace {

using Pair = Word __attribute__((vector_size(16)));
using Floats = float __attribute__((vector_size(16)));
using Ints = std::int32_t __attribute__((vector_size(16)));

// Bit k of the result is set when pixels[k] is above the threshold (n <= 64; NaN is not):
// eight pixels at a time by two vector compares, each lane's result kept as its bit.
[[gnu::always_inline]] inline Word bitsAbovePortable(const float* pixels, i64 n, float threshold) {
  const Floats t = Floats{} + threshold;
  Word bits = 0;
  i64 k = 0;
  for (; k + 8 <= n; k += 8) {
    Floats a, b;
    std::memcpy(&a, pixels + k, sizeof a);
    std::memcpy(&b, pixels + k + 4, sizeof b);
    const Ints m = ((a > t) & Ints{1, 2, 4, 8}) | ((b > t) & Ints{16, 32, 64, 128});
    bits |= Word{static_cast<std::uint32_t>(m[0] | m[1] | m[2] | m[3])} << k;
  }
  for (; k < n; ++k) bits |= Word{pixels[k] > threshold} << k;
  return bits;
}

void aboveThresholdPortable(const float* pixels, i64 n, float threshold, Word* out) {
  for (i64 k = 0; k < n; k += kBits) out[k / kBits] = bitsAbovePortable(pixels + k, std::min(n - k, kBits), threshold);
}

// The bits set in `bits`, two words at a time: without a popcount instruction in the
// baseline, std::popcount is a library call per word.
i64 onesInPortable(const Word* bits, i64 n) {
  Pair sum{};
  i64 k = 0;
  for (; k + 2 <= n; k += 2) sum += laneBitCounts(load<Pair>(bits + k));
  i64 total = static_cast<i64>(sum[0] + sum[1]);
  for (; k < n; ++k) total += std::popcount(bits[k]);
  return total;
}

void scoreColumnPortable(const Layout& layout, const Word* search, Word* aligned, i64 s, i64* out, Bound& bound,
                         bool abandon) {
  const ColumnRuns runs = prepareColumn(layout, search, aligned, s);
  countMismatches<Pair>(runs.columns, runs.columnCount, runs.extra, runs.extraCount, runs.longest, s, out, bound,
                        abandon);
}

}  // namespace

const Kernels portableKernels{aboveThresholdPortable, onesInPortable, scoreColumnPortable};

}  // namespace vantrel::matching
