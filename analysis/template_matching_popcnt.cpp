// The POPCNT path's kernels, for x86-64 processors with POPCNT and without AVX2. Built with
// -mpopcnt (analysis/CMakeLists.txt); taken only where the processor has it.
//
// The counting goes one word at a time: one XOR and one POPCNT a word. Counting a word takes
// about four operations that way (load, XOR, POPCNT, add), and no fewer in 128-bit
// Harley-Seal (a load, an XOR and half of a carry-save adder's operations and copies for
// each two words, with a broadcast a row); a core runs about four operations a cycle
// whatever their kind, so neither SSE Harley-Seal nor vector lanes beside scalar ones count
// faster than a word a cycle. This path therefore counts fewer words instead: RowBound
// (template_matching_bounds.h) gives a group up before its rows are counted where the
// masks' density says it cannot win. Thresholds by SSE compares and sign masks.

#if defined(__x86_64__) && defined(__GNUC__)

#if !defined(__POPCNT__)
#error "template_matching_popcnt.cpp is built with -mpopcnt (see analysis/CMakeLists.txt)"
#endif

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "analysis/template_matching_bounds.h"
#include "analysis/template_matching_layout.h"

namespace vantrel::matching {
namespace {

// The same counts as the Harley-Seal counting (template_matching_harley_seal.h), one word
// at a time for each of ten lanes, each lane a vertical offset. Ten offsets a group load
// each template word once for the ten search words it meets.
constexpr i64 kScalarLanes = 10;

template <i64 L>
[[gnu::always_inline]] inline void countMismatchesScalar(const Run& columns, i64 columnCount, const Run* extra,
                                                         int extraCount, i64 rows, i64 s, i64* out, Bound& bound,
                                                         bool abandon) {
  static_assert(R % L == 0, "groups of L offsets from the centre cover 0 .. kOffsets - 1");
  RowBound lower;
  const bool bounded = abandon && lower.compute(columns, columnCount, extra, extraCount, rows);
  int helped = 0;  // groups given up on by the bound only
  auto beyond = [](const i64* c, const std::int32_t* lb, i64 limit) {
    bool all = true;
    for (i64 l = 0; l < L; ++l) all = all && c[l] + (lb ? lb[l] : 0) > limit;
    return all;
  };
  for (i64 g = 0; g < kOffsets / L; ++g) {
    const i64 d0 = fromCentre(g, L);
    i64 c[L] = {};
    bool abandoned = false;
    if (bounded) {
      abandoned = beyond(c, lower.from(0, d0), bound.value());
      helped += abandoned;
    }
    for (i64 i0 = 0; i0 < rows && !abandoned; i0 += kCheckRows) {
      const i64 i1 = std::min(rows, i0 + kCheckRows);
      for (i64 r = 0; r < columnCount + extraCount; ++r) {
        const Run run = runAt(columns, columnCount, extra, r);
        const Word* t = run.t;
        const Word* w = run.s + d0;
        for (i64 i = i0, end = std::min(i1, run.rows); i < end; ++i) {
          // A load for each word: keeping the search words in registers for the next rows
          // costs more register moves than the loads.
          const Word* v = w + i;
          asm("" : "+r"(v));
          const Word x = t[i];
#pragma GCC unroll 16
          for (i64 l = 0; l < L; ++l) c[l] += __builtin_popcountll(x ^ v[l]);
        }
      }
      if (abandon && i1 < rows) {
        const i64 limit = bound.value();
        abandoned = beyond(c, nullptr, limit);
        if (!abandoned && bounded) {
          abandoned = beyond(c, lower.from(i1, d0), limit);
          helped += abandoned;
        }
      }
    }
    if (abandoned) {
      for (i64 l = 0; l < L; ++l) out[(d0 + l) * kOffsets] = kAbandoned;
      continue;
    }
    for (i64 l = 0; l < L; ++l) {
      out[(d0 + l) * kOffsets] = c[l];
      bound.found(c[l], s, d0 + l);
    }
  }
  if (bounded) RowBound::used(helped >= 2);
}

// SSE's compare and sign-bit mask, four pixels at a time: the portable form's lane masks
// and ors cost more than its compares.
void aboveThresholdSse(const float* pixels, i64 n, float threshold, Word* out) {
  const __m128 t = _mm_set1_ps(threshold);
  for (i64 k = 0; k < n; k += kBits) {
    const i64 m = std::min(n - k, kBits), m4 = m / 4 * 4;
    Word bits = 0;
    for (i64 b = 0; b < m4; b += 4)
      bits |= Word{static_cast<unsigned>(_mm_movemask_ps(_mm_cmpgt_ps(_mm_loadu_ps(pixels + k + b), t)))} << b;
    for (i64 b = m4; b < m; ++b) bits |= Word{pixels[k + b] > threshold} << b;
    out[k / kBits] = bits;
  }
}

i64 onesInPopcnt(const Word* bits, i64 n) {
  i64 total = 0;
  for (i64 k = 0; k < n; ++k) total += __builtin_popcountll(bits[k]);
  return total;
}

void scoreColumnPopcnt(const Layout& layout, const Word* search, Word* aligned, i64 s, i64* out, Bound& bound,
                       bool abandon) {
  const ColumnRuns runs = prepareColumn(layout, search, aligned, s);
  countMismatchesScalar<kScalarLanes>(runs.columns, runs.columnCount, runs.extra, runs.extraCount, runs.longest, s, out,
                                      bound, abandon);
}

}  // namespace

const Kernels popcntKernels{aboveThresholdSse, onesInPopcnt, scoreColumnPopcnt};

}  // namespace vantrel::matching

#endif
