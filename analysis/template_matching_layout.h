#pragma once

// What the matcher's kernels share: the masks' word layout, the runs of words a column of
// offsets is counted in, and the table of one instruction set's kernels. Internal to
// analysis/.
//
// The masks are packed 64 pixels to a word and held column by column: word w of every row,
// row after row, then word w + 1. Lane l of a vector loaded at search row i + d0 is then
// search row i + d0 + l, so one template word, broadcast, meets the rows of L consecutive
// vertical offsets at once, and each lane's count stays its own offset's to the end. For
// each horizontal offset the search words are first shifted into line with the template's
// (alignSearch), which makes every offset's mismatches plain XOR-and-count of whole words.
//
// A last word column with few bits in use (a 140-pixel window uses 12 of its 64) is folded:
// several rows share a word, the search words folded alike, so the same count takes fewer
// words.
//
// Each per-instruction-set file compiles the functions below for itself: they sit in an
// unnamed namespace, so that no copy built with AVX2 can stand in for the portable one.
// Only plain data (Run, Layout, Kernels) and Bound cross between the files. For the same
// reason the files built with flags count bits by __builtin_popcountll, not std::popcount:
// a debug build leaves the standard library's templates out of line, and the linker keeps
// one file's copy for the whole program.

#include <algorithm>
#include <cstdint>
#include <limits>

#include "analysis/template_matching.h"

namespace vantrel::matching {

using i64 = std::int64_t;
using Word = std::uint64_t;
constexpr i64 R = searchMargin;
constexpr i64 kOffsets = 2 * R;  // offsets per axis: -R .. R - 1
constexpr i64 kBits = 64;

// Marks an offset given up on: its count is known to exceed another offset's whole count.
constexpr i64 kAbandoned = std::numeric_limits<i64>::max() / 4;
// Rows between two looks at the bound; a multiple of 16. Looking every 8 rows made the plain
// call no faster and the judged one dearer.
constexpr i64 kCheckRows = 16;

// One run of word pairs: template words t[0 .. rows) against search words s[d + i] for
// lane offset d; the lanes' counts add over the runs.
struct Run {
  const Word* t = nullptr;
  const Word* s = nullptr;
  i64 rows = 0;
};

// How the template's words are laid out for the counting. A last word column with only
// `bits` (<= 32) bits in use is folded: `fold` rows share a word, row i + j * foldRows at
// bits j * bits, for the first fold * foldRows rows; the rows after them keep a word each.
// XOR and count treat the shares apart, as the search words are folded alike, so the count
// is the same with fewer words.
struct Layout {
  i64 words = 0;  // per template row
  i64 rows = 0;
  i64 bits = 0;  // in use in the last word column
  i64 fold = 1;  // rows per word in the last column (1: not folded)
  i64 foldRows = 0;
  Word tail = 0;                         // the last column's bits in use
  const Word* templateBits = nullptr;    // word columns of `rows` words
  const Word* foldedTemplate = nullptr;  // foldRows words, when folded
};

class Bound;

// One instruction set's kernels. scoreColumn counts the mismatches of one horizontal offset
// s = dx + R at every dy into out[dy * kOffsets], giving up on groups past `bound` when
// `abandon` is set (then kAbandoned), and tells `bound` every whole count it finds.
struct Kernels {
  // The row's threshold bits, 64 pixels to a word: pixel k is bit k % 64 of out[k / 64].
  void (*aboveThreshold)(const float* pixels, i64 n, float threshold, Word* out);
  i64 (*onesIn)(const Word* bits, i64 n);
  void (*scoreColumn)(const Layout& layout, const Word* search, Word* aligned, i64 s, i64* out, Bound& bound,
                      bool abandon);
};

extern const Kernels portableKernels;
#if defined(__x86_64__) && defined(__GNUC__)
extern const Kernels popcntKernels;
extern const Kernels avx2Kernels;
#endif

// The kernels of the path in use (kernelPath()).
const Kernels& matchingKernels();

// The runs a column of offsets is counted in: `columnCount` whole word columns (template
// column w at columns.t + w * rows, search column w at columns.s + w * (rows + kOffsets -
// 1)), then `extraCount` others (a folded last column); `longest` rows in the longest.
struct ColumnRuns {
  Run columns;
  i64 columnCount = 0;
  Run extra[2];
  int extraCount = 0;
  i64 longest = 0;
};

namespace {

// The k-th of the values 0, step, .. 2R - step from R outward: R, R - step, R + step,
// R - 2 step, ... Good matches lie near no motion, so the bound that lets others be given
// up on is found early.
constexpr i64 fromCentre(i64 k, i64 step) { return R + step * (k % 2 == 1 ? -(k + 1) / 2 : k / 2); }

// Run r of the counting: one of the `columnCount` word columns, or one of the others.
[[gnu::always_inline]] inline Run runAt(const Run& columns, i64 columnCount, const Run* extra, i64 r) {
  if (r >= columnCount) return extra[r - columnCount];
  return {columns.t + r * columns.rows, columns.s + r * (columns.rows + kOffsets - 1), columns.rows};
}

inline i64 searchRowsOf(const Layout& layout) { return layout.rows + kOffsets - 1; }

// Words that `aligned` must hold: the aligned word columns, then the folded last column.
inline i64 alignedWords(const Layout& layout) {
  return layout.words * searchRowsOf(layout) + (layout.fold > 1 ? layout.foldRows + kOffsets - 1 : 0);
}

// `count` words from column `from`, rows i + j * step at bits j * bits, j < fold.
[[gnu::always_inline]] inline void foldColumn(const Word* from, i64 count, i64 step, i64 bits, i64 fold, Word* out) {
  for (i64 i = 0; i < count; ++i) {
    Word w = 0;
    for (i64 j = 0; j < fold; ++j) w |= from[i + j * step] << (j * bits);
    out[i] = w;
  }
}

// Search words shifted by s bits (s = dx + R), so that they line up with the template
// words; bits past the template's width are cleared. Word w + 1 supplies the high bits:
// (x << 1) << (63 - s) is x << (64 - s) for s >= 1 and 0 for s = 0.
[[gnu::always_inline]] inline void alignSearch(const Word* search, Word* aligned, i64 words, i64 searchRows, i64 s,
                                               Word tail) {
  for (i64 w = 0; w < words; ++w) {
    const Word* low = search + w * searchRows;
    const Word* high = low + searchRows;
    Word* out = aligned + w * searchRows;
    const Word mask = w == words - 1 ? tail : ~Word{0};
    for (i64 q = 0; q < searchRows; ++q) out[q] = ((low[q] >> s) | ((high[q] << 1) << (63 - s))) & mask;
  }
}

// Aligns the search words for s = dx + R (and folds their last column as the template's)
// into `aligned`, which holds alignedWords(layout) words, and gives the runs to count.
[[gnu::always_inline]] inline ColumnRuns prepareColumn(const Layout& layout, const Word* search, Word* aligned, i64 s) {
  const i64 searchRows = searchRowsOf(layout), last = layout.words - 1;
  alignSearch(search, aligned, layout.words, searchRows, s, layout.tail);
  ColumnRuns runs;
  runs.columnCount = layout.fold > 1 ? last : layout.words;
  runs.columns = {layout.templateBits, aligned, layout.rows};
  if (layout.fold > 1) {
    Word* folded = aligned + layout.words * searchRows;
    const Word* lastColumn = aligned + last * searchRows;
    foldColumn(lastColumn, layout.foldRows + kOffsets - 1, layout.foldRows, layout.bits, layout.fold, folded);
    const i64 done = layout.fold * layout.foldRows;
    runs.extra[runs.extraCount++] = {layout.foldedTemplate, folded, layout.foldRows};
    runs.extra[runs.extraCount++] = {layout.templateBits + last * layout.rows + done, lastColumn + done,
                                     layout.rows - done};
  }
  runs.longest = runs.columnCount > 0 ? layout.rows : 0;
  for (int r = 0; r < runs.extraCount; ++r) runs.longest = std::max(runs.longest, runs.extra[r].rows);
  return runs;
}

}  // namespace
}  // namespace vantrel::matching
