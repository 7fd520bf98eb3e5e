// The AVX2 path's kernels, for x86-64 processors with AVX2 and POPCNT. Built with -mavx2
// -mpopcnt (analysis/CMakeLists.txt); taken only where the processor has both.
//
// Wide rows are counted by Harley-Seal four words to a vector (template_matching_harley_seal.h).
// Rows of a few words (kNibbleWords, ROIs up to 88 px wide) are counted by a byte table
// instead, so that each lane's count is exact at every look at the bound: Harley-Seal leaves
// most of a count in its counters, and making it exact at a look costs about as much as the
// 16 rows before it. At three words a row and more, the look is rare enough beside the
// counting that Harley-Seal stays.

#if defined(__x86_64__) && defined(__GNUC__)

#if !defined(__AVX2__) || !defined(__POPCNT__)
#error "template_matching_avx2.cpp is built with -mavx2 -mpopcnt (see analysis/CMakeLists.txt)"
#endif

#include <immintrin.h>

#include <algorithm>
#include <cstdint>

#include "analysis/template_matching_bounds.h"
#include "analysis/template_matching_harley_seal.h"
#include "analysis/template_matching_layout.h"

namespace vantrel::matching {
namespace {

using Quad = Word __attribute__((vector_size(32)));

// The AVX2 counting for templates of a few words a row (kNibbleWords at most): each word's
// bits are counted four at a time by a 16-entry table lookup (vpshufb) into bytes, which
// are summed into the lanes after every run of a block (16 rows of 8 bits at most: no byte
// overflows). A look is then one compare, so that a judged call looks every
// kJudgedLookRows rows at a group that goes on only for the judgement: most such groups
// pass the rival's count within a few rows. Harley-Seal's looks cost too much for that.
constexpr i64 kNibbleWords = 2;
constexpr i64 kJudgedLookRows = 4;

inline bool allBeyond(__m256i counts, i64 limit) {
  return _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(counts, _mm256_set1_epi64x(limit)))) == 0xf;
}

inline void countMismatchesByNibbles(const Run& columns, i64 columnCount, const Run* extra, int extraCount, i64 rows,
                                     i64 s, i64* out, Bound& bound, bool abandon) {
  const __m256i table =
      _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
  const __m256i nibble = _mm256_set1_epi8(0x0f), zero = _mm256_setzero_si256();
  for (i64 g = 0; g < kOffsets / 4; ++g) {
    const i64 d0 = fromCentre(g, 4);
    __m256i total = zero;
    bool abandoned = false;
    i64 step = kCheckRows;
    for (i64 i0 = 0, i1 = 0; i0 < rows && !abandoned; i0 = i1) {
      i1 = std::min(rows, i0 + step);
      for (i64 r = 0; r < columnCount + extraCount; ++r) {
        const Run run = runAt(columns, columnCount, extra, r);
        const Word* t = run.t;
        const Word* w = run.s + d0;
        __m256i bytes = zero;
        for (i64 i = i0, end = std::min(i1, run.rows); i < end; ++i) {
          const __m256i x = _mm256_xor_si256(_mm256_set1_epi64x(static_cast<long long>(t[i])),
                                             _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + i)));
          const __m256i low = _mm256_shuffle_epi8(table, _mm256_and_si256(x, nibble));
          const __m256i high = _mm256_shuffle_epi8(table, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
          bytes = _mm256_add_epi8(bytes, _mm256_add_epi8(low, high));
        }
        total = _mm256_add_epi64(total, _mm256_sad_epu8(bytes, zero));
      }
      if (abandon && i1 < rows) {
        abandoned = allBeyond(total, bound.value());
        if (!abandoned && bound.judged() && allBeyond(total, bound.least())) step = kJudgedLookRows;
      }
    }
    alignas(32) i64 c[4];
    _mm256_store_si256(reinterpret_cast<__m256i*>(c), total);
    for (i64 l = 0; l < 4; ++l) {
      out[(d0 + l) * kOffsets] = abandoned ? kAbandoned : c[l];
      if (!abandoned) bound.found(c[l], s, d0 + l);
    }
  }
}

void aboveThresholdAvx2(const float* pixels, i64 n, float threshold, Word* out) {
  const __m256 t = _mm256_set1_ps(threshold);
  i64 k = 0;
  for (; k + kBits <= n; k += kBits) {
    Word bits = 0;
    for (i64 b = 0; b < kBits; b += 8) {
      const int mask = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(pixels + k + b), t, _CMP_GT_OQ));
      bits |= Word{static_cast<unsigned>(mask)} << b;
    }
    out[k / kBits] = bits;
  }
  if (k < n) {
    const i64 n8 = (n - k) / 8 * 8;
    Word bits = 0;
    for (i64 b = 0; b < n8; b += 8) {
      const int mask = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(pixels + k + b), t, _CMP_GT_OQ));
      bits |= Word{static_cast<unsigned>(mask)} << b;
    }
    for (i64 b = n8; b < n - k; ++b) bits |= Word{pixels[k + b] > threshold} << b;
    out[k / kBits] = bits;
  }
}

// Four sums, so that the adds do not wait on one another.
i64 onesInAvx2(const Word* bits, i64 n) {
  i64 sums[4] = {};
  i64 k = 0;
  for (; k + 4 <= n; k += 4)
    for (int j = 0; j < 4; ++j) sums[j] += __builtin_popcountll(bits[k + j]);
  for (; k < n; ++k) sums[0] += __builtin_popcountll(bits[k]);
  return sums[0] + sums[1] + sums[2] + sums[3];
}

void scoreColumnAvx2(const Layout& layout, const Word* search, Word* aligned, i64 s, i64* out, Bound& bound,
                     bool abandon) {
  const ColumnRuns runs = prepareColumn(layout, search, aligned, s);
  if (layout.words <= kNibbleWords)
    countMismatchesByNibbles(runs.columns, runs.columnCount, runs.extra, runs.extraCount, runs.longest, s, out, bound,
                             abandon);
  else
    countMismatches<Quad>(runs.columns, runs.columnCount, runs.extra, runs.extraCount, runs.longest, s, out, bound,
                          abandon);
}

}  // namespace

const Kernels avx2Kernels{aboveThresholdAvx2, onesInAvx2, scoreColumnAvx2};

}  // namespace vantrel::matching

#endif
