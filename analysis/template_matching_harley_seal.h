#pragma once

// The wide-row counting of the portable and AVX2 paths, over a vector type V of L words
// (two in the portable path, four in AVX2): one XOR of a broadcast template word with L
// search words gives the mismatches of L consecutive vertical offsets, and carry-save adders
// (Harley-Seal) sum sixteen such vectors into bit-sliced counters before any bit is counted,
// each lane for its own offset. Counting bits costs far more than an adder, so only the
// carries out of the last counter are counted as they come. Internal to analysis/; each file
// that includes it compiles its own copy, with its own instruction set.

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "analysis/template_matching_bounds.h"
#include "analysis/template_matching_layout.h"

namespace vantrel::matching {
namespace {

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

// The mismatch bits of template row k against search rows k + d0 .. k + d0 + L - 1.
template <class V>
struct Mismatch {
  const Word* t;
  const Word* s;
  [[gnu::always_inline]] inline V operator()(i64 k) const { return (V{} + t[k]) ^ load<V>(s + k); }
};

// Mismatches of the template against the aligned search words of one dx (s = dx + R), for
// every dy, into out[dy * kOffsets], L offsets a group from the centre outward.
// Every kCheckRows rows, a group whose lanes have all passed the bound is given up
// (kAbandoned). Without `abandon`, every count is exact.
// The runs: `columnCount` whole word columns, then `extraCount` others (ColumnRuns).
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

}  // namespace
}  // namespace vantrel::matching
