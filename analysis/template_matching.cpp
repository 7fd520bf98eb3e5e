// The matching that every kernel path shares: the windows, the thresholds, the masks packed
// into word columns, the order in which columns of offsets are counted, and the best
// offset. The design is described in template_matching_dispatch.cpp.

#include "analysis/template_matching.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "analysis/gradient.h"
#include "analysis/gradient_kernels.h"
#include "analysis/template_matching_bounds.h"
#include "analysis/template_matching_kernels.h"
#include "analysis/template_matching_layout.h"
#include "host/numbers.h"

namespace vantrel {

using namespace matching;

namespace {

// Half-open range [begin, end) of columns or rows; empty when end <= begin.
struct Span {
  i64 begin = 0;
  i64 end = 0;
  i64 size() const { return end > begin ? end - begin : 0; }
};

Span clip(Span s, i64 limit) { return {std::max<i64>(s.begin, 0), std::min(s.end, limit)}; }
Span widen(Span s, i64 by) { return s.size() == 0 ? Span{} : Span{s.begin - by, s.end + by}; }

struct Window {
  Span columns, rows;
};

// The template window in int64, so that no rectangle can overflow it. A negative width or
// height still leaves a window while it is above -2R; only an empty window is empty.
Window templateWindow(const intRect& rect) {
  const i64 tx = i64{rect.x} - R, ty = i64{rect.y} - R;
  const i64 tw = i64{rect.width} + 2 * R, th = i64{rect.height} + 2 * R;
  if (tw <= 0 || th <= 0) return {};
  return {{tx, tx + tw}, {ty, ty + th}};
}

// A plane of which only the block [x0, x0 + columns) x [y0, y0 + rows) is held in memory.
// Raw planes hold all of it; gradient planes only what the matching reads.
struct Region {
  const float* data = nullptr;
  i64 stride = 0;
  i64 x0 = 0;
  i64 y0 = 0;
  i64 width = 0;  // of the whole plane
  i64 height = 0;
  const float& at(i64 column, i64 row) const { return data[(row - y0) * stride + (column - x0)]; }
};

i64 planeWidth(PlaneView p) { return p.width > 0 && p.height > 0 ? p.width : 0; }
i64 planeHeight(PlaneView p) { return p.width > 0 && p.height > 0 ? p.height : 0; }

Region wholePlane(PlaneView p) { return {p.data, planeWidth(p), 0, 0, planeWidth(p), planeHeight(p)}; }

// Mean of the window's pixels inside the plane, summed row by row as pixel + sum.
std::optional<float> meanInside(const Region& plane, const Window& window) {
  const Span columns = clip(window.columns, plane.width), rows = clip(window.rows, plane.height);
  if (columns.size() == 0 || rows.size() == 0) return std::nullopt;
  float sum = 0.0f;
  for (i64 r = rows.begin; r < rows.end; ++r)
    for (i64 c = columns.begin; c < columns.end; ++c) sum = plane.at(c, r) + sum;
  return sum / static_cast<float>(saturateToInt32(columns.size() * rows.size()));
}

// Both means; where both planes hold the same part of the window, in one pass with two
// independent sums, each still in its own row-by-row order.
std::pair<std::optional<float>, std::optional<float>> meansInside(const Region& a, const Region& b,
                                                                  const Window& window) {
  const Span columns = clip(window.columns, a.width), rows = clip(window.rows, a.height);
  const Span otherColumns = clip(window.columns, b.width), otherRows = clip(window.rows, b.height);
  if (columns.size() == 0 || rows.size() == 0 || columns.begin != otherColumns.begin ||
      columns.end != otherColumns.end || rows.begin != otherRows.begin || rows.end != otherRows.end)
    return {meanInside(a, window), meanInside(b, window)};
  float sumA = 0.0f, sumB = 0.0f;
  for (i64 r = rows.begin; r < rows.end; ++r) {
    const float* rowA = &a.at(columns.begin, r);
    const float* rowB = &b.at(columns.begin, r);
    for (i64 k = 0; k < columns.size(); ++k) {
      sumA = rowA[k] + sumA;
      sumB = rowB[k] + sumB;
    }
  }
  const float n = static_cast<float>(saturateToInt32(columns.size() * rows.size()));
  return {sumA / n, sumB / n};
}

// The layout of a template `width` bits wide and `rows` high (both above 0), without its words.
Layout layoutOf(i64 width, i64 rows) {
  Layout layout;
  layout.words = (width + kBits - 1) / kBits;
  layout.rows = rows;
  layout.bits = width - (layout.words - 1) * kBits;
  layout.tail = layout.bits == kBits ? ~Word{0} : (Word{1} << layout.bits) - 1;
  if (layout.bits <= kBits / 2 && rows >= kBits / layout.bits) {
    layout.fold = kBits / layout.bits;
    layout.foldRows = rows / layout.fold;
  }
  return layout;
}

// Mismatches at every offset into mismatches[(dy + R) * kOffsets + dx + R], dx from the
// centre outward; offsets given up on hold kAbandoned instead.
// `aligned` holds alignedWords(layout) words; a folded layout's folded template words are
// made here, into `foldedTemplate` (layout.foldRows words).
void countEveryOffset(Layout layout, const Word* searchBits, Word* aligned, Word* foldedTemplate, i64* mismatches,
                      GiveUp mode) {
  if (layout.fold > 1) {
    foldColumn(layout.templateBits + (layout.words - 1) * layout.rows, layout.foldRows, layout.foldRows, layout.bits,
               layout.fold, foldedTemplate);
    layout.foldedTemplate = foldedTemplate;
  }
  const Kernels& k = matchingKernels();
  Bound bound(mode);
  if (mode != GiveUp::unjudged) {
    for (i64 n = 0; n < kOffsets; ++n) {
      const i64 s = fromCentre(n, 1);  // s = dx + R
      k.scoreColumn(layout, searchBits, aligned, s, mismatches + s, bound, mode != GiveUp::never);
    }
    return;
  }
  // The rival's bound is loose until the best and the rival are counted: a judged call goes
  // from the centre outward on the side whose last column held the smaller count, so that it
  // reaches them sooner where the content moved. (Deferring the groups past the smallest
  // count until the bound is tight, and counting them on then, gained nothing beside the
  // AVX2 path's exact looks.)
  i64 lo = R, hi = R;
  k.scoreColumn(layout, searchBits, aligned, R, mismatches + R, bound, true);
  i64 leastLo = bound.takeColumnLeast(), leastHi = leastLo;
  while (lo > 0 || hi < kOffsets - 1) {
    const bool left = hi == kOffsets - 1 || (lo > 0 && leastLo <= leastHi);
    const i64 s = left ? --lo : ++hi;
    k.scoreColumn(layout, searchBits, aligned, s, mismatches + s, bound, true);
    (left ? leastLo : leastHi) = bound.takeColumnLeast();
  }
}

// Ors the row's n threshold bits into the word column `out` (stride words apart), pixel k
// at bit first + k.
void packRow(const Kernels& k, const float* pixels, i64 n, float threshold, i64 first, Word* row, Word* out,
             i64 stride) {
  k.aboveThreshold(pixels, n, threshold, row);
  const i64 shift = first % kBits, base = first / kBits;
  const i64 count = (n + kBits - 1) / kBits;
  for (i64 w = 0; w < count; ++w) {
    out[(base + w) * stride] |= row[w] << shift;
    if (shift != 0 && (first + n - 1) / kBits > base + w) out[(base + w + 1) * stride] |= row[w] >> (kBits - shift);
  }
}

// The matching with bit-packed masks: template rows and, for each dx, the search rows
// shifted into line with them, so that each offset's mismatches are XOR-popcounts of
// whole words. Score = compared pixels - mismatches, exact as the byte count. The result
// and the log are the same with or without `details`.
std::optional<MatchResult> match(const Window& window, const Region& source, const Region& target,
                                 bool automaticThreshold, float manualThreshold, LogSink& log, MatchScores* details) {
  const Span columns = clip(window.columns, source.width), rows = clip(window.rows, source.height);
  const i64 pw = columns.size(), ph = rows.size();
  const bool any = pw > 0 && ph > 0;
  const i64 words = any ? (pw + kBits - 1) / kBits : 0;   // per template row
  const i64 searchColumns = any ? pw + kOffsets - 1 : 0;  // target columns c0 - R .. c1 + R - 2
  const i64 searchRows = any ? ph + kOffsets - 1 : 0;
  const i64 searchWords = any ? words + 1 : 0;  // the last one only feeds the shifts

  // Word columns: word w of every row, row after row, then word w + 1.
  std::vector<Word> templateBits, searchBits, aligned, foldedTemplate, rowBits;
  Layout layout = any ? layoutOf(pw, ph) : Layout{};
  std::vector<i64> scores;
  try {
    templateBits.assign(static_cast<std::size_t>(ph * words), 0);
    searchBits.assign(static_cast<std::size_t>(searchRows * searchWords), 0);
    aligned.resize(static_cast<std::size_t>(any ? alignedWords(layout) : 0));
    foldedTemplate.resize(static_cast<std::size_t>(layout.foldRows));
    rowBits.assign(static_cast<std::size_t>(searchWords), 0);
    scores.assign(static_cast<std::size_t>(kOffsets * kOffsets), 0);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }

  float sourceThreshold = manualThreshold, targetThreshold = manualThreshold;
  if (automaticThreshold && any) {
    const auto [sourceMean, targetMean] = meansInside(source, target, window);
    sourceThreshold = *sourceMean;
    targetThreshold = targetMean.value_or(std::numeric_limits<float>::infinity());
  } else if (automaticThreshold) {
    sourceThreshold = 0.0f;
  }
  logMatchThreshold(log, sourceThreshold);
  if (!any) {
    if (details) *details = {};
    const MatchResult none{0, 0, 0, 0};
    logMatchResult(log, none);
    return none;
  }

  const Kernels& k = matchingKernels();
  for (i64 i = 0; i < ph; ++i)
    packRow(k, &source.at(columns.begin, rows.begin + i), pw, sourceThreshold, 0, rowBits.data(),
            templateBits.data() + i, ph);

  // Search bits outside the target plane stay 0: below the threshold.
  const i64 left = columns.begin - R, top = rows.begin - R;
  const i64 m0 = std::max<i64>(0, -left), m1 = std::min(searchColumns, target.width - left);
  const i64 q0 = std::max<i64>(0, -top), q1 = std::min(searchRows, target.height - top);
  for (i64 q = q0; q < q1 && m0 < m1; ++q)
    packRow(k, &target.at(left + m0, top + q), m1 - m0, targetThreshold, m0, rowBits.data(), searchBits.data() + q,
            searchRows);

  const i64 count = pw * ph;
  // Offsets given up on score below 0, under the best (at least 0): never chosen. For a
  // caller who judges the match, they are also below the best of its rivals; without one,
  // nothing is computed for a judgement.
  layout.templateBits = templateBits.data();
  countEveryOffset(layout, searchBits.data(), aligned.data(), foldedTemplate.data(), scores.data(),
                   details ? GiveUp::unjudged : GiveUp::losers);
  for (i64& score : scores) score = count - score;

  i64 bestScore = 0;
  std::int32_t bestDx = 0, bestDy = 0;
  for (std::int32_t dy = -R; dy < R; ++dy) {
    for (std::int32_t dx = -R; dx < R; ++dx) {
      const i64 score = scores[(dy + R) * kOffsets + (dx + R)];
      if (score > bestScore ||
          (score == bestScore && std::abs(dx) + std::abs(dy) < std::abs(bestDx) + std::abs(bestDy))) {
        bestScore = score;
        bestDx = dx;
        bestDy = dy;
      }
    }
  }
  const MatchResult result{bestDx, bestDy, saturateToInt32(bestScore), saturateToInt32(count)};
  logMatchResult(log, result);
  if (details) {
    auto ones = [&k](const std::vector<Word>& bits) { return k.onesIn(bits.data(), static_cast<i64>(bits.size())); };
    *details = {std::move(scores), ones(templateBits), ones(searchBits), searchColumns * searchRows};
  }
  return result;
}

// The gradient, as the zero-filled whole-plane filter gives it, of the block `columns` x
// `rows` of the plane (both inside it): interior pixels filtered straight from the plane,
// the plane's border rows and columns 0.
struct GradientBlock {
  std::unique_ptr<float[]> gradient;

  Region compute(PlaneView p, Span columns, Span rows) {
    const i64 w = planeWidth(p), h = planeHeight(p), bw = columns.size();
    gradient = std::make_unique_for_overwrite<float[]>(static_cast<std::size_t>(std::max<i64>(bw * rows.size(), 1)));
    const Span inner{std::max<i64>(columns.begin, 1), std::min(columns.end, w - 1)};
    for (i64 r = rows.begin; r < rows.end; ++r) {
      float* out = gradient.get() + (r - rows.begin) * bw;
      if (r == 0 || r == h - 1 || inner.size() == 0) {
        std::fill(out, out + bw, 0.0f);
        continue;
      }
      if (columns.begin == 0) out[0] = 0.0f;
      if (columns.end == w) out[bw - 1] = 0.0f;
      const float* centre = p.data + r * w + inner.begin;
      sobelRow(centre - w, centre, centre + w, out + (inner.begin - columns.begin), inner.size());
    }
    return {gradient.get(), bw, columns.begin, rows.begin, w, h};
  }
};

}  // namespace

bool countMismatchesAtEveryOffset(const std::uint64_t* templateBits, const std::uint64_t* searchBits,
                                  std::int64_t width, std::int64_t rows, std::int64_t* mismatches) {
  if (width <= 0 || rows <= 0) return true;
  Layout layout = layoutOf(width, rows);
  layout.templateBits = templateBits;
  std::vector<Word> aligned, foldedTemplate;
  try {
    aligned.resize(static_cast<std::size_t>(alignedWords(layout)));
    foldedTemplate.resize(static_cast<std::size_t>(layout.foldRows));
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  countEveryOffset(layout, searchBits, aligned.data(), foldedTemplate.data(), mismatches, GiveUp::never);
  return true;
}

std::optional<MatchResult> calculateMotionOffset(const intRect& rect, PlaneView source, PlaneView target,
                                                 bool automaticThreshold, float manualThreshold, LogSink& log,
                                                 MatchScores* details) {
  return match(templateWindow(rect), wholePlane(source), wholePlane(target), automaticThreshold, manualThreshold, log,
               details);
}

std::optional<MatchResult> calculateMotionOffsetOnGradients(const intRect& rect, PlaneView sourceImage,
                                                            PlaneView targetImage, bool automaticThreshold,
                                                            float manualThreshold, LogSink& log, MatchScores* details) {
  const Window window = templateWindow(rect);
  // The matching reads the source within the template window and the target within the
  // search window (the template window widened by R), each inside its plane.
  const Span sourceColumns = clip(window.columns, planeWidth(sourceImage));
  const Span sourceRows = clip(window.rows, planeHeight(sourceImage));
  const Span targetColumns = clip(widen(window.columns, R), planeWidth(targetImage));
  const Span targetRows = clip(widen(window.rows, R), planeHeight(targetImage));
  GradientBlock sourceBlock, targetBlock;
  Region source, target;
  try {
    source = sourceBlock.compute(sourceImage, sourceColumns, sourceRows);
    target = targetBlock.compute(targetImage, targetColumns, targetRows);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  return match(window, source, target, automaticThreshold, manualThreshold, log, details);
}

void logMatchThreshold(LogSink& log, float threshold) {
  log.appendPanel("threshold: " + formatFixed(static_cast<double>(threshold), 6) + "\n");
}

void logMatchResult(LogSink& log, const MatchResult& result) {
  const float ratio =
      result.pixelCount == 0 ? 0.0f : static_cast<float>(result.score) / static_cast<float>(result.pixelCount);
  log.appendPanel("Correlation score is: " + std::to_string(result.score) + "/" + std::to_string(result.pixelCount) +
                  " = " + formatFixed(static_cast<double>(ratio), 6) + "\n");
  log.appendPanel("Corresponding offset vector: (" + std::to_string(result.dx) + ", " + std::to_string(result.dy) +
                  ")\n");
  log.appendPanel("\n");
}

}  // namespace vantrel
