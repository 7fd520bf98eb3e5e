#include "analysis/template_matching.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis/gradient.h"
#include "host/numbers.h"

namespace vantrel {
namespace {

using i64 = std::int64_t;
using Word = std::uint64_t;
constexpr i64 R = searchMargin;
constexpr i64 kOffsets = 2 * R;  // offsets per axis: -R .. R - 1
constexpr i64 kBits = 64;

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

// Sets bit (first + k) of `out` for each of the n pixels above the threshold, building each
// word in a register (no branch: the bits are close to random).
void packAbove(const float* pixels, i64 n, float threshold, i64 first, Word* out) {
  i64 k = 0;
  while (k < n) {
    const i64 position = first + k, shift = position % kBits;
    const i64 take = std::min(n - k, kBits - shift);
    Word bits = 0;
    for (i64 b = 0; b < take; ++b) bits |= Word{pixels[k + b] > threshold} << b;
    out[position / kBits] |= bits << shift;
    k += take;
  }
}

// The mismatch counts are summed with GCC/Clang vector types: SSE2 on x86-64 (AVX2 where
// the processor has it, chosen at run time), NEON on arm64, plain words elsewhere. Every
// path counts the same bits exactly. The types never cross this file, so the vector-ABI
// notes do not apply; GCC reports them at the end of the file, hence no pop.
#pragma GCC diagnostic ignored "-Wpsabi"

using Pair = Word __attribute__((vector_size(16)));
using Quad = Word __attribute__((vector_size(32)));

// Bit count of one word, in SWAR form: without a popcount instruction in the baseline
// instruction set, std::popcount becomes a library call.
[[gnu::always_inline]] inline i64 bitCount(Word x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  return static_cast<i64>((x * 0x0101010101010101u) >> 56);
}

template <class V>
[[gnu::always_inline]] inline V load(const Word* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <class V>
[[gnu::always_inline]] inline i64 bitCount(const V& v) {
  V x = v;
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  x += x >> 8;
  x += x >> 16;
  x += x >> 32;
  i64 total = 0;
  for (std::size_t lane = 0; lane < sizeof(V) / sizeof(Word); ++lane) total += static_cast<i64>(x[lane] & 0x7f);
  return total;
}

template <class V>
[[gnu::always_inline]] inline V xorAt(const Word* a, const Word* b, i64 k) {
  return load<V>(a + k) ^ load<V>(b + k);
}

// Carry-save adder: h:l = a + b + c, bit by bit.
template <class V>
[[gnu::always_inline]] inline void csa(V& h, V& l, const V& a0, const V& b0, const V& c0) {
  const V a = a0, b = b0, c = c0;  // l may be a0
  const V u = a ^ b;
  h = (a & b) | (u & c);
  l = u ^ c;
}

// Number of set bits of a[k] ^ b[k] over n words. Harley-Seal: sixteen vectors are summed
// into bit-sliced counters by carry-save adders, so only one in sixteen needs a bit count.
template <class V>
[[gnu::always_inline]] inline i64 xorPopcount(const Word* a, const Word* b, i64 n) {
  constexpr i64 L = sizeof(V) / sizeof(Word);
  V ones{}, twos{}, fours{}, eights{}, twosA, twosB, foursA, foursB, eightsA, eightsB, sixteens;
  i64 total16 = 0, k = 0;
  for (; k + 16 * L <= n; k += 16 * L) {
    csa(twosA, ones, ones, xorAt<V>(a, b, k), xorAt<V>(a, b, k + L));
    csa(twosB, ones, ones, xorAt<V>(a, b, k + 2 * L), xorAt<V>(a, b, k + 3 * L));
    csa(foursA, twos, twos, twosA, twosB);
    csa(twosA, ones, ones, xorAt<V>(a, b, k + 4 * L), xorAt<V>(a, b, k + 5 * L));
    csa(twosB, ones, ones, xorAt<V>(a, b, k + 6 * L), xorAt<V>(a, b, k + 7 * L));
    csa(foursB, twos, twos, twosA, twosB);
    csa(eightsA, fours, fours, foursA, foursB);
    csa(twosA, ones, ones, xorAt<V>(a, b, k + 8 * L), xorAt<V>(a, b, k + 9 * L));
    csa(twosB, ones, ones, xorAt<V>(a, b, k + 10 * L), xorAt<V>(a, b, k + 11 * L));
    csa(foursA, twos, twos, twosA, twosB);
    csa(twosA, ones, ones, xorAt<V>(a, b, k + 12 * L), xorAt<V>(a, b, k + 13 * L));
    csa(twosB, ones, ones, xorAt<V>(a, b, k + 14 * L), xorAt<V>(a, b, k + 15 * L));
    csa(foursB, twos, twos, twosA, twosB);
    csa(eightsB, fours, fours, foursA, foursB);
    csa(sixteens, eights, eights, eightsA, eightsB);
    total16 += bitCount(sixteens);
  }
  i64 total = 16 * total16 + 8 * bitCount(eights) + 4 * bitCount(fours) + 2 * bitCount(twos) + bitCount(ones);
  for (; k + L <= n; k += L) total += bitCount(xorAt<V>(a, b, k));
  for (; k < n; ++k) total += bitCount(Word{a[k] ^ b[k]});
  return total;
}

// Scores of one dx column, for dy = -R .. R - 1: compared pixels less mismatches.
template <class V>
[[gnu::always_inline]] inline void scoreColumn(const Word* templateBits, const Word* shifted, i64 words, i64 rows,
                                               i64 count, i64* scores) {
  for (i64 t = 0; t < kOffsets; ++t)
    scores[t * kOffsets] = count - xorPopcount<V>(templateBits, shifted + t * words, rows * words);
}

using ScoreColumnFn = void (*)(const Word*, const Word*, i64, i64, i64, i64*);

void scoreColumnPortable(const Word* templateBits, const Word* shifted, i64 words, i64 rows, i64 count,
                         i64* scores) {
  scoreColumn<Pair>(templateBits, shifted, words, rows, count, scores);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void scoreColumnAvx2(const Word* templateBits, const Word* shifted, i64 words,
                                                     i64 rows, i64 count, i64* scores) {
  scoreColumn<Quad>(templateBits, shifted, words, rows, count, scores);
}
#endif

// VANTREL_PORTABLE_KERNELS=1 keeps to the portable path, so that tests cover it everywhere.
ScoreColumnFn scoreColumnFunction() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const ScoreColumnFn chosen = [] {
    const char* portable = std::getenv("VANTREL_PORTABLE_KERNELS");
    const bool forced = portable && std::string_view(portable) == "1";
    return !forced && __builtin_cpu_supports("avx2") ? scoreColumnAvx2 : scoreColumnPortable;
  }();
  return chosen;
#else
  return scoreColumnPortable;
#endif
}


// The matching with bit-packed masks: template rows and, for each dx, the search rows
// shifted into line with them, so that each offset's mismatches are one XOR-popcount run
// over contiguous words. Score = compared pixels - mismatches, exact as the byte count.
std::optional<MatchResult> match(const Window& window, const Region& source, const Region& target,
                                 bool automaticThreshold, float manualThreshold, LogSink& log,
                                 MatchScores* details) {
  const Span columns = clip(window.columns, source.width), rows = clip(window.rows, source.height);
  const i64 pw = columns.size(), ph = rows.size();
  const bool any = pw > 0 && ph > 0;
  const i64 words = any ? (pw + kBits - 1) / kBits : 0;      // per template row
  const i64 searchColumns = any ? pw + kOffsets - 1 : 0;     // target columns c0 - R .. c1 + R - 2
  const i64 searchRows = any ? ph + kOffsets - 1 : 0;
  const i64 searchWords = any ? (searchColumns + kBits - 1) / kBits + 1 : 0;  // +1: shifted reads

  std::vector<Word> templateBits, searchBits, shifted;
  std::vector<i64> scores;
  try {
    templateBits.assign(static_cast<std::size_t>(ph * words), 0);
    searchBits.assign(static_cast<std::size_t>(searchRows * searchWords), 0);
    shifted.assign(static_cast<std::size_t>(searchRows * words), 0);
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

  for (i64 i = 0; i < ph; ++i)
    packAbove(&source.at(columns.begin, rows.begin + i), pw, sourceThreshold, 0, templateBits.data() + i * words);

  // Search bits outside the target plane stay 0: below the threshold.
  const i64 left = columns.begin - R, top = rows.begin - R;
  const i64 m0 = std::max<i64>(0, -left), m1 = std::min(searchColumns, target.width - left);
  const i64 q0 = std::max<i64>(0, -top), q1 = std::min(searchRows, target.height - top);
  for (i64 q = q0; q < q1 && m0 < m1; ++q)
    packAbove(&target.at(left + m0, top + q), m1 - m0, targetThreshold, m0, searchBits.data() + q * searchWords);

  const i64 count = pw * ph;
  const Word tail = pw % kBits == 0 ? ~Word{0} : (Word{1} << (pw % kBits)) - 1;
  for (i64 s = 0; s < kOffsets; ++s) {  // s = dx + R
    for (i64 q = 0; q < searchRows; ++q) {
      const Word* in = searchBits.data() + q * searchWords;
      Word* out = shifted.data() + q * words;
      for (i64 w = 0; w < words; ++w) out[w] = s == 0 ? in[w] : (in[w] >> s) | (in[w + 1] << (kBits - s));
      out[words - 1] &= tail;
    }
    scoreColumnFunction()(templateBits.data(), shifted.data(), words, ph, count, scores.data() + s);
  }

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
    auto ones = [](const std::vector<Word>& bits) {
      i64 n = 0;
      for (Word w : bits) n += std::popcount(w);
      return n;
    };
    *details = {std::move(scores), ones(templateBits), ones(searchBits), searchColumns * searchRows};
  }
  return result;
}

// The gradient, as the zero-filled whole-plane filter gives it, of a block that covers
// `columns` x `rows` of the plane: the same filter run on a copy of the block's interior
// part with its one-pixel surround. The plane's border rows and columns stay 0.
struct GradientBlock {
  std::vector<float> input, gradient;

  Region compute(PlaneView p, Span columns, Span rows) {
    const i64 w = planeWidth(p), h = planeHeight(p);
    const Span inner{std::max<i64>(columns.begin, 1), std::min(columns.end, w - 1)};
    const Span innerRows{std::max<i64>(rows.begin, 1), std::min(rows.end, h - 1)};
    if (inner.size() == 0 || innerRows.size() == 0) {  // all on the border: all 0
      gradient.assign(static_cast<std::size_t>(columns.size() * rows.size()), 0.0f);
      return {gradient.data(), columns.size(), columns.begin, rows.begin, w, h};
    }
    const Span blockColumns{inner.begin - 1, inner.end + 1}, blockRows{innerRows.begin - 1, innerRows.end + 1};
    const i64 bw = blockColumns.size(), bh = blockRows.size();
    input.resize(static_cast<std::size_t>(bw * bh));
    gradient.assign(static_cast<std::size_t>(bw * bh), 0.0f);
    for (i64 r = 0; r < bh; ++r)
      std::memcpy(input.data() + r * bw, p.data + (blockRows.begin + r) * w + blockColumns.begin,
                  static_cast<std::size_t>(bw) * sizeof(float));
    applySobelOperatorOn(input.data(), gradient.data(), static_cast<std::int32_t>(bh), static_cast<std::int32_t>(bw));
    return {gradient.data(), bw, blockColumns.begin, blockRows.begin, w, h};
  }
};

}  // namespace

std::optional<MatchResult> calculateMotionOffset(const intRect& rect, PlaneView source, PlaneView target,
                                                 bool automaticThreshold, float manualThreshold, LogSink& log,
                                                 MatchScores* details) {
  return match(templateWindow(rect), wholePlane(source), wholePlane(target), automaticThreshold, manualThreshold,
               log, details);
}

std::optional<MatchResult> calculateMotionOffsetOnGradients(const intRect& rect, PlaneView sourceImage,
                                                            PlaneView targetImage, bool automaticThreshold,
                                                            float manualThreshold, LogSink& log,
                                                            MatchScores* details) {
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
