#include "analysis/template_matching.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "analysis/gradient.h"
#include "analysis/gradient_kernels.h"
#include "analysis/template_matching_kernels.h"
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

// The inner loops have a portable form, written with GCC/Clang vector types (SSE2 on
// x86-64, NEON on arm64, plain words elsewhere), and an AVX2 one chosen at run time. The
// vector types never cross this file, so the vector-ABI notes do not apply; GCC reports
// them at the end of the file, hence no pop.
#pragma GCC diagnostic ignored "-Wpsabi"

using Pair = Word __attribute__((vector_size(16)));
using Quad = Word __attribute__((vector_size(32)));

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

// The row's threshold bits, 64 pixels to a word: pixel k is bit k % 64 of out[k / 64].
void aboveThresholdPortable(const float* pixels, i64 n, float threshold, Word* out) {
  for (i64 k = 0; k < n; k += kBits) out[k / kBits] = bitsAbovePortable(pixels + k, std::min(n - k, kBits), threshold);
}

template <class V>
[[gnu::always_inline]] inline V load(const Word* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Per-lane bit counts as bytes: each byte holds the count of its own byte (0..8).
template <class V>
[[gnu::always_inline]] inline V byteCounts(V x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  return (x + (x >> 4)) & 0x0f0f0f0f0f0f0f0fu;
}

// Sum of the eight bytes of each lane (bytes of at most 248 here: the sum stays below 2^11).
template <class V>
[[gnu::always_inline]] inline V laneSums(V x) {
  x = (x & 0x00ff00ff00ff00ffu) + ((x >> 8) & 0x00ff00ff00ff00ffu);
  x += x >> 16;
  x += x >> 32;
  return x & 0xffffu;
}

template <class V>
[[gnu::always_inline]] inline V laneBitCounts(V x) {
  return laneSums(byteCounts(x));
}

// Carry-save adder: h:l = a + b + c, bit by bit.
template <class V>
[[gnu::always_inline]] inline void csa(V& h, V& l, const V& a0, const V& b0, const V& c0) {
  const V a = a0, b = b0, c = c0;  // l may be a0
  const V u = a ^ b;
  h = (a & b) | (u & c);
  l = u ^ c;
}

// Harley-Seal counting per lane: inputs are summed into bit-sliced counters (ones, twos,
// fours, eights) by carry-save adders; only the carries out of the eights are counted, as
// byte counts that are folded into each lane's sum every 31 blocks, before a byte could
// overflow.
template <class V>
struct LaneCounter {
  V ones{}, twos{}, fours{}, eights{}, sixteenBytes{}, sixteens{}, rest{};
  int pendingBlocks = 0;

  [[gnu::always_inline]] inline void addCarry(const V& carry) {
    sixteenBytes += byteCounts(carry);
    if (++pendingBlocks == 31) flush();
  }
  [[gnu::always_inline]] inline void flush() {
    sixteens += laneSums(sixteenBytes);
    sixteenBytes = V{};
    pendingBlocks = 0;
  }
  // Sixteen inputs x(0) .. x(15), each made just before its adder needs it.
  template <class Input>
  [[gnu::always_inline]] inline void add16(const Input& x) {
    V twosA, twosB, foursA, foursB, eightsA, eightsB, carry;
    csa(twosA, ones, ones, x(0), x(1));
    csa(twosB, ones, ones, x(2), x(3));
    csa(foursA, twos, twos, twosA, twosB);
    csa(twosA, ones, ones, x(4), x(5));
    csa(twosB, ones, ones, x(6), x(7));
    csa(foursB, twos, twos, twosA, twosB);
    csa(eightsA, fours, fours, foursA, foursB);
    csa(twosA, ones, ones, x(8), x(9));
    csa(twosB, ones, ones, x(10), x(11));
    csa(foursA, twos, twos, twosA, twosB);
    csa(twosA, ones, ones, x(12), x(13));
    csa(twosB, ones, ones, x(14), x(15));
    csa(foursB, twos, twos, twosA, twosB);
    csa(eightsB, fours, fours, foursA, foursB);
    csa(carry, eights, eights, eightsA, eightsB);
    addCarry(carry);
  }
  [[gnu::always_inline]] inline void add8(const V* x) {
    V twosA, twosB, foursA, foursB, eightsA;
    csa(twosA, ones, ones, x[0], x[1]);
    csa(twosB, ones, ones, x[2], x[3]);
    csa(foursA, twos, twos, twosA, twosB);
    csa(twosA, ones, ones, x[4], x[5]);
    csa(twosB, ones, ones, x[6], x[7]);
    csa(foursB, twos, twos, twosA, twosB);
    csa(eightsA, fours, fours, foursA, foursB);
    const V carry = eights & eightsA;
    eights ^= eightsA;
    addCarry(carry);
  }
  // The count so far, at least (the counters below the eights hold no less than 0) and at
  // most kBits * 7 below it; then exactly.
  [[gnu::always_inline]] inline V roughCount() const {
    return ((sixteens + laneSums(sixteenBytes)) << 4) + (laneBitCounts(eights) << 3);
  }
  [[gnu::always_inline]] inline V exactCount(const V& rough) const {
    return rough + (laneBitCounts(fours) << 2) + (laneBitCounts(twos) << 1) + laneBitCounts(ones) + rest;
  }
  [[gnu::always_inline]] inline V total() {
    flush();
    return (sixteens << 4) + (laneBitCounts(eights) << 3) + (laneBitCounts(fours) << 2) + (laneBitCounts(twos) << 1) +
           laneBitCounts(ones) + rest;
  }
};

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

// The mismatch bits of template row k against search rows k + d0 .. k + d0 + L - 1.
template <class V>
struct Mismatch {
  const Word* t;
  const Word* s;
  [[gnu::always_inline]] inline V operator()(i64 k) const { return (V{} + t[k]) ^ load<V>(s + k); }
};

// Marks an offset given up on: its count is known to exceed another offset's whole count.
constexpr i64 kAbandoned = std::numeric_limits<i64>::max() / 4;
constexpr i64 kCheckRows = 16;  // rows between two looks at the bound; a multiple of 16

// The k-th of the values 0, step, .. 2R - step from R outward: R, R - step, R + step,
// R - 2 step, ... Good matches lie near no motion, so the
// bound that lets others be given up on is found early.
constexpr i64 fromCentre(i64 k, i64 step) { return R + step * (k % 2 == 1 ? -(k + 1) / 2 : k / 2); }

// One run of word pairs: template words t[0 .. rows) against search words s[d + i] for
// lane offset d; the lanes' counts add over the runs.
struct Run {
  const Word* t = nullptr;
  const Word* s = nullptr;
  i64 rows = 0;
};

// Which offsets may be given up on: none (every count exact); those that can no longer win
// nor tie; or only those that matter neither to the result nor to the judgement of the
// match, which reads the best score of the offsets more than 2 px from the best one.
enum class GiveUp { never, losers, unjudged };

// The count past which an offset is given up on, lowered as whole counts are found.
// For losers: the smallest count so far. For the judgement: a count no lower than the
// smallest count of the offsets far from the best one (squared distance above
// kRivalDistanceSquared), whichever offset turns out best. The best is the offset of the
// smallest count so far or one near it, and of those only one not counted yet or one of the
// same count (an offset counted higher is not the best). With the counts found so far in
// increasing order, the bound is the first one at which none of these offsets is near all
// the ones before it and it: the best is near at most those before it, so this one or an
// earlier one is a rival. An offset given up on has a larger count, so it is neither the
// best nor that rival.
class Bound {
 public:
  explicit Bound(GiveUp mode) : judged_(mode == GiveUp::unjudged) {
    if (!judged_) return;
    for (Row& row : counted_) row = kMargin;
    for (i64 r = 0; r < kReach; ++r) counted_[r] = counted_[kOffsets + kReach + r] = ~Row{0};
  }
  // For a judged call, the counts found since the last look are taken in here, once for them all.
  i64 value() {
    if (stale_) [[unlikely]]
      update();
    return value_;
  }
  // For a judged call, the smallest whole count found since the last call.
  i64 takeColumnLeast() { return std::exchange(columnLeast_, std::numeric_limits<i64>::max()); }
  // For a judged call, the smallest whole count so far: a group past it goes on only for the
  // judgement.
  i64 least() const { return least_; }
  bool judged() const { return judged_; }
  // The whole count of offset (x, y) = (dx + R, dy + R).
  [[gnu::always_inline]] inline void found(i64 count, i64 x, i64 y) {
    if (!judged_) {
      value_ = std::min(value_, count);
      return;
    }
    columnLeast_ = std::min(columnLeast_, count);
    least_ = std::min(least_, count);
    counted_[y + kReach] |= Row{1} << (x + kReach);
    if (count < value_) {
      insert(count, x, y);
      stale_ = true;
    } else if (std::max(std::abs(x - firstX_), std::abs(y - firstY_)) <= kReach) {
      stale_ = true;  // counted higher than the smallest count: the best can no longer be there
    }
  }

 private:
  struct Offset {
    i64 count, x, y;
  };
  static constexpr i64 kReach = 2;  // the largest |dx| or |dy| within kRivalDistanceSquared
  static_assert(kReach * kReach <= kRivalDistanceSquared && (kReach + 1) * (kReach + 1) > kRivalDistanceSquared);
  static constexpr i64 kSide = 2 * kReach + 1;

  static constexpr i64 kSquare = kSide * kSide;
  static_assert(kSquare <= 32);

  // Bit a of nearTo(ex, ey): offset a of the kSide x kSide square around an offset (a % kSide
  // - kReach, a / kSide - kReach from it) is near the offset (ex, ey) from it.
  static constexpr std::array<std::uint32_t, (4 * kReach + 1) * (4 * kReach + 1)> kNearTo = [] {
    std::array<std::uint32_t, (4 * kReach + 1) * (4 * kReach + 1)> masks{};
    for (i64 ey = -2 * kReach; ey <= 2 * kReach; ++ey)
      for (i64 ex = -2 * kReach; ex <= 2 * kReach; ++ex)
        for (i64 a = 0; a < kSquare; ++a) {
          const i64 ax = a % kSide - kReach - ex, ay = a / kSide - kReach - ey;
          if (ax * ax + ay * ay <= kRivalDistanceSquared)
            masks[static_cast<std::size_t>((ey + 2 * kReach) * (4 * kReach + 1) + ex + 2 * kReach)] |= std::uint32_t{1}
                                                                                                       << a;
        }
    return masks;
  }();
  static std::uint32_t nearTo(i64 ex, i64 ey) {
    if (ex < -2 * kReach || ex > 2 * kReach || ey < -2 * kReach || ey > 2 * kReach) return 0;
    return kNearTo[static_cast<std::size_t>((ey + 2 * kReach) * (4 * kReach + 1) + ex + 2 * kReach)];
  }

  // Offset (x, y) is bit x + kReach of row y + kReach, set once it is counted; the margin of
  // kReach around the offsets is set from the start: no offset lies there.
  using Row = std::uint64_t;
  static_assert(kOffsets + 2 * kReach <= 64);
  static constexpr Row kMargin = ~(((Row{1} << kOffsets) - 1) << kReach);
  // Keeps the counts below value_ and the one that set it, in increasing order; those below
  // are all near one offset, so they are few.
  [[gnu::noinline]] void insert(i64 count, i64 x, i64 y) {
    i64 k = size_;
    while (k > 0 && found_[k - 1].count > count) {
      found_[k] = found_[k - 1];
      --k;
    }
    found_[k] = {count, x, y};
    // Without a look at value() (a template of few rows), the counts are taken in before the
    // room runs out; that leaves no more than kSquare + 1.
    if (++size_ == std::ssize(found_)) update();
  }

  [[gnu::noinline]] void update() {
    stale_ = false;
    // The offsets that could still be best with every offset counted so far near it, as
    // bits of the square around the first.
    const Offset& first = found_[0];
    firstX_ = first.x;
    firstY_ = first.y;
    std::uint32_t open = 0;  // not counted yet
    for (i64 r = 0; r < kSide; ++r)
      open |= static_cast<std::uint32_t>((~counted_[first.y + r] >> first.x) & ((Row{1} << kSide) - 1)) << (r * kSide);
    for (i64 j = 0; j < size_ && found_[j].count == first.count; ++j) {
      const i64 ex = found_[j].x - first.x, ey = found_[j].y - first.y;
      if (std::max(std::abs(ex), std::abs(ey)) <= kReach)
        open |= std::uint32_t{1} << ((ey + kReach) * kSide + ex + kReach);
    }
    std::uint32_t candidates = nearTo(0, 0) & open;
    for (i64 j = 1; j < size_; ++j) {
      candidates &= nearTo(found_[j].x - first.x, found_[j].y - first.y);
      if (candidates == 0) {
        value_ = found_[j].count;
        size_ = j + 1;
        return;
      }
    }
  }

  bool judged_;
  i64 value_ = std::numeric_limits<i64>::max();
  i64 columnLeast_ = std::numeric_limits<i64>::max();
  i64 least_ = std::numeric_limits<i64>::max();
  bool stale_ = false;  // counts found since value_ was made
  // At most kSquare near one offset, the one that set value_ and those of one group.
  Offset found_[kSquare + 8] = {};
  i64 size_ = 0;
  i64 firstX_ = -2 * kOffsets, firstY_ = -2 * kOffsets;  // found_[0] once there is one
  Row counted_[kOffsets + 2 * kReach];
};

// Mismatches of the template against the search words of one dx (s = dx + R), for every
// dy, into out[dy * kOffsets]. The words are held column by column (word w of every row,
// then word w + 1), so that lane l of a vector holds search row i + d0 + l: one broadcast
// template word and one load give the mismatches of L consecutive dy, and each lane's count
// stays its own to the end.
// Every kCheckRows rows, a group whose lanes have all passed the bound is given up
// (kAbandoned). Without `abandon`, every count is exact.
// The runs: `columns` whole word columns (template column w at t + w * rows, search column w
// at s + w * (rows + kOffsets - 1)), then `extraCount` others.
template <class V>
[[gnu::always_inline]] inline void countMismatches(const Run& columns, i64 columnCount, const Run* extra,
                                                   int extraCount, i64 rows, i64 s, i64* out, Bound& bound,
                                                   bool abandon) {
  constexpr i64 L = sizeof(V) / sizeof(Word);
  static_assert(R % L == 0, "groups of L offsets from the centre cover 0 .. kOffsets - 1");
  for (i64 g = 0; g < kOffsets / L; ++g) {
    const i64 d0 = fromCentre(g, L);
    LaneCounter<V> counter;
    V pending[8];
    int pendingCount = 0;
    bool abandoned = false;
    for (i64 i0 = 0; i0 < rows && !abandoned; i0 += kCheckRows) {
      const i64 i1 = std::min(rows, i0 + kCheckRows);
      for (i64 r = 0; r < columnCount + extraCount; ++r) {
        const bool column = r < columnCount;
        const Run& run = column ? columns : extra[r - columnCount];
        const Word* t = run.t + (column ? r * run.rows : 0);
        const Word* w = run.s + (column ? r * (run.rows + kOffsets - 1) : 0) + d0;
        const i64 end = std::min(i1, run.rows);
        i64 i = i0;
        for (; i + 16 <= end; i += 16) counter.add16(Mismatch<V>{t + i, w + i});
        for (; i < end; ++i) {  // a run's last rows, eight at a time across the runs
          pending[pendingCount++] = (V{} + t[i]) ^ load<V>(w + i);
          if (pendingCount == 8) {
            counter.add8(pending);
            pendingCount = 0;
          }
        }
      }
      if (abandon && i1 < rows) {
        // The rough count first; the exact one only where the rough one could be off by
        // enough. Both leave out the pending words: still no more than the count so far.
        const i64 limit = bound.value();
        const V rough = counter.roughCount();
        bool beyond = true, near = true;
        for (i64 l = 0; l < L; ++l) {
          beyond = beyond && static_cast<i64>(rough[l]) > limit;
          near = near && static_cast<i64>(rough[l]) + 7 * kBits > limit;
        }
        if (!beyond && near) {
          const V exact = counter.exactCount(rough);
          beyond = true;
          for (i64 l = 0; l < L; ++l) beyond = beyond && static_cast<i64>(exact[l]) > limit;
        }
        abandoned = beyond;
      }
    }
    if (abandoned) {
      for (i64 l = 0; l < L; ++l) out[(d0 + l) * kOffsets] = kAbandoned;
      continue;
    }
    for (int k = 0; k < pendingCount; ++k) counter.rest += laneBitCounts(pending[k]);
    const V total = counter.total();
    for (i64 l = 0; l < L; ++l) {
      out[(d0 + l) * kOffsets] = static_cast<i64>(total[l]);
      bound.found(static_cast<i64>(total[l]), s, d0 + l);
    }
  }
}

// The same counts as countMismatches, one word at a time for each of four lanes: where
// POPCNT is there and AVX2 is not, one XOR and one POPCNT a word beat SSE2's bit counting.
// Run r of the counting: one of the `columnCount` word columns, or one of the others.
[[gnu::always_inline]] inline Run runAt(const Run& columns, i64 columnCount, const Run* extra, i64 r) {
  if (r >= columnCount) return extra[r - columnCount];
  return {columns.t + r * columns.rows, columns.s + r * (columns.rows + kOffsets - 1), columns.rows};
}

// A lower bound on the mismatches of rows i .. of every offset, for i a multiple of
// kCheckRows: a block of rows differs from the search rows it meets in at least as many
// bits as their counts of ones differ. Where the masks' density varies from block to block
// (raw images), it gives up on most far offsets before or soon after their first rows; where
// it does not (gradient masks), it helps little, and a thread that found it of no use in a
// call skips it in the next 1, 3, 7 or 15 calls.
class RowBound {
 public:
  static constexpr i64 kMaxRows = std::numeric_limits<std::int32_t>::max() / kBits - kOffsets;

  // False when the bound is not to be used in this call (or its memory cannot be had).
  bool compute(const Run& columns, i64 columnCount, const Run* extra, int extraCount, i64 rows) {
    Usage& use = usage();
    if (use.skip > 0) {
      --use.skip;
      return false;
    }
    if (rows > kMaxRows) return false;
    blocks_ = (rows + kCheckRows - 1) / kCheckRows;
    try {
      scratch().resize(static_cast<std::size_t>((blocks_ + 1) * kOffsets + rows + kOffsets));
    } catch (const std::exception&) {
      return false;
    }
    rest_ = scratch().data();
    std::int32_t* prefix = rest_ + (blocks_ + 1) * kOffsets;
    std::fill(rest_, prefix, 0);
    for (i64 r = 0; r < columnCount + extraCount; ++r) {
      const Run run = runAt(columns, columnCount, extra, r);
      std::int32_t sum = 0;
      prefix[0] = 0;
      for (i64 q = 0; q < run.rows + kOffsets - 1; ++q) prefix[q + 1] = sum += std::popcount(run.s[q]);
      for (i64 b = 0; b * kCheckRows < run.rows; ++b) {
        const i64 first = b * kCheckRows, end = std::min(run.rows, first + kCheckRows);
        std::int32_t ones = 0;
        for (i64 i = first; i < end; ++i) ones += std::popcount(run.t[i]);
        std::int32_t* block = rest_ + b * kOffsets;
        for (i64 d = 0; d < kOffsets; ++d) {
          const std::int32_t difference = ones - (prefix[end + d] - prefix[first + d]);
          block[d] += difference < 0 ? -difference : difference;
        }
      }
    }
    for (i64 b = blocks_ - 1; b >= 0; --b)
      for (i64 d = 0; d < kOffsets; ++d) rest_[b * kOffsets + d] += rest_[(b + 1) * kOffsets + d];
    return true;
  }
  // The bound for offsets d, d + 1, .. from row i on.
  const std::int32_t* from(i64 i, i64 d) const { return rest_ + i / kCheckRows * kOffsets + d; }
  // After a call that computed it: whether it gave up on enough groups (two of the ten)
  // that the counts alone would not have.
  static void used(bool useful) {
    Usage& use = usage();
    use.misses = useful ? 0 : std::min(use.misses + 1, 4);
    use.skip = (1 << use.misses) - 1;
  }

 private:
  struct Usage {
    int skip = 0, misses = 0;
  };
  static Usage& usage() {
    static thread_local Usage use;
    return use;
  }
  static std::vector<std::int32_t>& scratch() {
    static thread_local std::vector<std::int32_t> values;
    return values;
  }
  i64 blocks_ = 0;
  std::int32_t* rest_ = nullptr;  // (blocks_ + 1) x kOffsets: the bound from block b on, for each offset
};

// The same counts as countMismatches, one word at a time for each of ten lanes: where
// POPCNT is there and AVX2 is not, one XOR and one POPCNT a word beat SSE2's bit counting
// (both take about four operations a word, and the vector ones no fewer). Ten offsets a
// group load each template word once for ten words counted.
struct ScalarLanes {};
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
          for (i64 l = 0; l < L; ++l) c[l] += std::popcount(x ^ v[l]);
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

#if defined(__x86_64__) && defined(__GNUC__)
// The AVX2 counting for templates of a few words a row (kNibbleWords at most). Harley-Seal
// leaves most of a count in its counters until a look at the bound, and making it exact
// there costs about as much as the 16 rows it counted; here each lane's count is exact at
// every look: each word's bits are counted four at a time by a table lookup into bytes,
// which are summed into the lanes after every run of a block (16 rows of 8 bits at most:
// no byte overflows). A look is then one compare, so that a judged call looks every
// kJudgedLookRows rows at a group that goes on only for the judgement.
struct NibbleQuad {};
constexpr i64 kNibbleWords = 2;
constexpr i64 kJudgedLookRows = 4;

__attribute__((target("avx2"))) inline bool allBeyond(__m256i counts, i64 limit) {
  return _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(counts, _mm256_set1_epi64x(limit)))) == 0xf;
}

__attribute__((target("avx2"))) inline void countMismatchesByNibbles(const Run& columns, i64 columnCount,
                                                                     const Run* extra, int extraCount, i64 rows, i64 s,
                                                                     i64* out, Bound& bound, bool abandon) {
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
#endif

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

i64 searchRowsOf(const Layout& layout) { return layout.rows + kOffsets - 1; }

// Words that `aligned` must hold: the aligned word columns, then the folded last column.
i64 alignedWords(const Layout& layout) {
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

// Aligns the search words for s = dx + R and counts the mismatches of every dy.
template <class V>
[[gnu::always_inline]] inline void scoreColumn(const Layout& layout, const Word* search, Word* aligned, i64 s, i64* out,
                                               Bound& bound, bool abandon) {
  const i64 searchRows = searchRowsOf(layout), last = layout.words - 1;
  alignSearch(search, aligned, layout.words, searchRows, s, layout.tail);
  const i64 plainColumns = layout.fold > 1 ? last : layout.words;
  const Run columns{layout.templateBits, aligned, layout.rows};
  Run extra[2];
  int extraCount = 0;
  if (layout.fold > 1) {
    Word* folded = aligned + layout.words * searchRows;
    const Word* lastColumn = aligned + last * searchRows;
    foldColumn(lastColumn, layout.foldRows + kOffsets - 1, layout.foldRows, layout.bits, layout.fold, folded);
    const i64 done = layout.fold * layout.foldRows;
    extra[extraCount++] = {layout.foldedTemplate, folded, layout.foldRows};
    extra[extraCount++] = {layout.templateBits + last * layout.rows + done, lastColumn + done, layout.rows - done};
  }
  i64 longest = plainColumns > 0 ? layout.rows : 0;
  for (int r = 0; r < extraCount; ++r) longest = std::max(longest, extra[r].rows);
  if constexpr (std::is_same_v<V, ScalarLanes>)
    countMismatchesScalar<kScalarLanes>(columns, plainColumns, extra, extraCount, longest, s, out, bound, abandon);
#if defined(__x86_64__) && defined(__GNUC__)
  else if constexpr (std::is_same_v<V, NibbleQuad>)
    countMismatchesByNibbles(columns, plainColumns, extra, extraCount, longest, s, out, bound, abandon);
#endif
  else
    countMismatches<V>(columns, plainColumns, extra, extraCount, longest, s, out, bound, abandon);
}

struct Kernels {
  void (*aboveThreshold)(const float* pixels, i64 n, float threshold, Word* out);
  i64 (*onesIn)(const Word* bits, i64 n);
  void (*scoreColumn)(const Layout& layout, const Word* search, Word* aligned, i64 s, i64* out, Bound& bound,
                      bool abandon);
};

void scoreColumnPortable(const Layout& layout, const Word* search, Word* aligned, i64 s, i64* out, Bound& bound,
                         bool abandon) {
  scoreColumn<Pair>(layout, search, aligned, s, out, bound, abandon);
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) void aboveThresholdAvx2(const float* pixels, i64 n, float threshold, Word* out) {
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

// The AVX2 path is taken only where POPCNT is there too. Four sums, so that the adds do not
// wait on one another.
__attribute__((target("avx2,popcnt"))) i64 onesInAvx2(const Word* bits, i64 n) {
  i64 sums[4] = {};
  i64 k = 0;
  for (; k + 4 <= n; k += 4)
    for (int j = 0; j < 4; ++j) sums[j] += __builtin_popcountll(bits[k + j]);
  for (; k < n; ++k) sums[0] += __builtin_popcountll(bits[k]);
  return sums[0] + sums[1] + sums[2] + sums[3];
}

__attribute__((target("avx2"))) void scoreColumnAvx2(const Layout& layout, const Word* search, Word* aligned, i64 s,
                                                     i64* out, Bound& bound, bool abandon) {
  if (layout.words <= kNibbleWords)
    scoreColumn<NibbleQuad>(layout, search, aligned, s, out, bound, abandon);
  else
    scoreColumn<Quad>(layout, search, aligned, s, out, bound, abandon);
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

__attribute__((target("popcnt"))) i64 onesInPopcnt(const Word* bits, i64 n) {
  i64 total = 0;
  for (i64 k = 0; k < n; ++k) total += std::popcount(bits[k]);
  return total;
}

__attribute__((target("popcnt"))) void scoreColumnPopcnt(const Layout& layout, const Word* search, Word* aligned, i64 s,
                                                         i64* out, Bound& bound, bool abandon) {
  scoreColumn<ScalarLanes>(layout, search, aligned, s, out, bound, abandon);
}
#endif

Kernels kernels() {
#if defined(__x86_64__) && defined(__GNUC__)
  if (kernelPath() == KernelPath::avx2) return {aboveThresholdAvx2, onesInAvx2, scoreColumnAvx2};
  if (kernelPath() == KernelPath::popcnt) return {aboveThresholdSse, onesInPopcnt, scoreColumnPopcnt};
#endif
  return {aboveThresholdPortable, onesInPortable, scoreColumnPortable};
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
  const Kernels k = kernels();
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
  // reaches them sooner where the content moved.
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
// whole words. Score = compared pixels - mismatches, exact as the byte count.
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

  const Kernels k = kernels();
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
  // caller who judges the match, they are also below the best of its rivals.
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
