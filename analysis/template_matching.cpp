#include "analysis/template_matching.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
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

// The template window in int64, so that no rectangle can overflow it.
Window templateWindow(const intRect& rect) {
  if (rect.width < 0 || rect.height < 0) return {};
  const i64 tx = i64{rect.x} - R, ty = i64{rect.y} - R;
  return {{tx, tx + i64{rect.width} + 2 * R}, {ty, ty + i64{rect.height} + 2 * R}};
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
  float at(i64 column, i64 row) const { return data[(row - y0) * stride + (column - x0)]; }
};

i64 planeWidth(PlaneView p) { return p.width > 0 && p.height > 0 ? p.width : 0; }
i64 planeHeight(PlaneView p) { return p.width > 0 && p.height > 0 ? p.height : 0; }

Region wholePlane(PlaneView p) { return {p.data, planeWidth(p), 0, 0, planeWidth(p), planeHeight(p)}; }

std::int32_t saturate(i64 v) { return static_cast<std::int32_t>(std::min<i64>(v, std::numeric_limits<std::int32_t>::max())); }

std::string intText(std::int32_t v) {
  char buffer[16];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
  (void)ec;
  return std::string(buffer, end);
}

// Mean of the window's pixels inside the plane, summed row by row as pixel + sum.
std::optional<float> meanInside(const Region& plane, const Window& window) {
  const Span columns = clip(window.columns, plane.width), rows = clip(window.rows, plane.height);
  if (columns.size() == 0 || rows.size() == 0) return std::nullopt;
  float sum = 0.0f;
  for (i64 r = rows.begin; r < rows.end; ++r)
    for (i64 c = columns.begin; c < columns.end; ++c) sum = plane.at(c, r) + sum;
  return sum / static_cast<float>(saturate(columns.size() * rows.size()));
}

// Two words handled as one: SSE2 on x86-64, NEON on arm64, word pairs elsewhere.
using Pair = Word __attribute__((vector_size(16)));

inline Pair loadPair(const Word* p) {
  Pair v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Bit count of each word, in SWAR form: without a popcount instruction in the baseline
// instruction set, std::popcount becomes a library call.
inline Pair wordBitCounts(Pair x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
  return (x * 0x0101010101010101u) >> 56;
}

inline i64 bitCount(Pair v) {
  const Pair counts = wordBitCounts(v);
  return static_cast<i64>(counts[0] + counts[1]);
}

// Carry-save adder: h:l = a + b + c, bit by bit.
inline void csa(Pair& h, Pair& l, Pair a, Pair b, Pair c) {
  const Pair u = a ^ b;
  h = (a & b) | (u & c);
  l = u ^ c;
}

// Number of set bits of a[k] ^ b[k] over n words. Harley-Seal: sixteen pairs are summed
// into bit-sliced counters by carry-save adders, so only one in sixteen needs a bit count.
i64 xorPopcount(const Word* a, const Word* b, i64 n) {
  auto x = [&](i64 k) { return loadPair(a + k) ^ loadPair(b + k); };
  Pair ones{}, twos{}, fours{}, eights{}, twosA, twosB, foursA, foursB, eightsA, eightsB, sixteens;
  i64 total16 = 0, k = 0;
  for (; k + 32 <= n; k += 32) {
    csa(twosA, ones, ones, x(k), x(k + 2));
    csa(twosB, ones, ones, x(k + 4), x(k + 6));
    csa(foursA, twos, twos, twosA, twosB);
    csa(twosA, ones, ones, x(k + 8), x(k + 10));
    csa(twosB, ones, ones, x(k + 12), x(k + 14));
    csa(foursB, twos, twos, twosA, twosB);
    csa(eightsA, fours, fours, foursA, foursB);
    csa(twosA, ones, ones, x(k + 16), x(k + 18));
    csa(twosB, ones, ones, x(k + 20), x(k + 22));
    csa(foursA, twos, twos, twosA, twosB);
    csa(twosA, ones, ones, x(k + 24), x(k + 26));
    csa(twosB, ones, ones, x(k + 28), x(k + 30));
    csa(foursB, twos, twos, twosA, twosB);
    csa(eightsB, fours, fours, foursA, foursB);
    csa(sixteens, eights, eights, eightsA, eightsB);
    total16 += bitCount(sixteens);
  }
  i64 total = 16 * total16 + 8 * bitCount(eights) + 4 * bitCount(fours) + 2 * bitCount(twos) + bitCount(ones);
  for (; k + 2 <= n; k += 2) total += bitCount(x(k));
  if (k < n) total += bitCount(Pair{a[k] ^ b[k], 0});
  return total;
}

void logResult(LogSink& log, const MatchResult& result) {
  const float ratio =
      result.pixelCount == 0 ? 0.0f : static_cast<float>(result.score) / static_cast<float>(result.pixelCount);
  log.appendPanel("Correlation score is: " + intText(result.score) + "/" + intText(result.pixelCount) + " = " +
                  formatFixed(static_cast<double>(ratio), 6) + "\n");
  log.appendPanel("Corresponding offset vector: (" + intText(result.dx) + ", " + intText(result.dy) + ")\n");
  log.appendPanel("\n");
}

// The matching with bit-packed masks: template rows and, for each dx, the search rows
// shifted into line with them, so that each offset's mismatches are one XOR-popcount run
// over contiguous words. Score = compared pixels - mismatches, exact as the byte count.
std::optional<MatchResult> match(const Window& window, const Region& source, const Region& target,
                                 bool automaticThreshold, float manualThreshold, LogSink& log) {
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

  float sourceThreshold = manualThreshold;
  if (automaticThreshold) sourceThreshold = any ? *meanInside(source, window) : 0.0f;
  log.appendPanel("threshold: " + formatFixed(static_cast<double>(sourceThreshold), 6) + "\n");
  if (!any) {
    const MatchResult none{0, 0, 0, 0};
    logResult(log, none);
    return none;
  }

  for (i64 i = 0; i < ph; ++i) {
    Word* out = templateBits.data() + i * words;
    for (i64 j = 0; j < pw; ++j)  // no branch: the bits are close to random
      out[j / kBits] |= Word{source.at(columns.begin + j, rows.begin + i) > sourceThreshold} << (j % kBits);
  }

  float targetThreshold = manualThreshold;
  if (automaticThreshold)
    targetThreshold = meanInside(target, window).value_or(std::numeric_limits<float>::infinity());

  // Search bits outside the target plane stay 0: below the threshold.
  const i64 left = columns.begin - R, top = rows.begin - R;
  const i64 m0 = std::max<i64>(0, -left), m1 = std::min(searchColumns, target.width - left);
  const i64 q0 = std::max<i64>(0, -top), q1 = std::min(searchRows, target.height - top);
  for (i64 q = q0; q < q1; ++q) {
    Word* out = searchBits.data() + q * searchWords;
    for (i64 m = m0; m < m1; ++m)
      out[m / kBits] |= Word{target.at(left + m, top + q) > targetThreshold} << (m % kBits);
  }

  const i64 count = pw * ph;
  const Word tail = pw % kBits == 0 ? ~Word{0} : (Word{1} << (pw % kBits)) - 1;
  for (i64 s = 0; s < kOffsets; ++s) {  // s = dx + R
    for (i64 q = 0; q < searchRows; ++q) {
      const Word* in = searchBits.data() + q * searchWords;
      Word* out = shifted.data() + q * words;
      for (i64 w = 0; w < words; ++w) out[w] = s == 0 ? in[w] : (in[w] >> s) | (in[w + 1] << (kBits - s));
      out[words - 1] &= tail;
    }
    for (i64 t = 0; t < kOffsets; ++t)  // t = dy + R
      scores[t * kOffsets + s] = count - xorPopcount(templateBits.data(), shifted.data() + t * words, ph * words);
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
  const MatchResult result{bestDx, bestDy, saturate(bestScore), saturate(count)};
  logResult(log, result);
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
                                                 bool automaticThreshold, float manualThreshold, LogSink& log) {
  return match(templateWindow(rect), wholePlane(source), wholePlane(target), automaticThreshold, manualThreshold,
               log);
}

std::optional<MatchResult> calculateMotionOffsetOnGradients(const intRect& rect, PlaneView sourceImage,
                                                            PlaneView targetImage, bool automaticThreshold,
                                                            float manualThreshold, LogSink& log) {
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
  return match(window, source, target, automaticThreshold, manualThreshold, log);
}

}  // namespace vantrel
