#pragma once

// The two bounds that let the counting stop early without changing what it gives. Internal
// to analysis/.
//
// Bound, from above: the count past which an offset cannot matter. A plain call gives an
// offset up once its mismatches so far pass the smallest whole count found: it can then
// neither win nor tie. A call whose scores a host judges gives up later, only past a bound
// on the best count of the best offset's rivals (the offsets more than 2 px from it, which
// the judgement reads), so that an offset given up on matters neither to the result nor to
// the judgement. The counting looks at the bound every few rows, and only there, so the
// whole counts found since the last look are taken in at once.
//
// RowBound, from below: the mismatches that the rows still to count must add, so that a
// group is given up before its rows are counted. Only the POPCNT path uses it, to make up
// for counting a word at a time; it would shorten the vector paths too, which do without.
//
// Bound crosses between the files of the instruction sets (each path's kernels take it), so
// the members defined here are always inlined: no copy built for one instruction set is
// left for the linker to hand to another. Its slow parts are in template_matching_bounds.cpp.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <utility>

#include "analysis/match_scores.h"
#include "analysis/template_matching_layout.h"

namespace vantrel::matching {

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
  explicit Bound(GiveUp mode);
  // For a judged call, the counts found since the last look are taken in here, once for them all.
  [[gnu::always_inline]] inline i64 value() {
    if (stale_) [[unlikely]]
      update();
    return value_;
  }
  // For a judged call, the smallest whole count found since the last call.
  [[gnu::always_inline]] inline i64 takeColumnLeast() {
    return std::exchange(columnLeast_, std::numeric_limits<i64>::max());
  }
  // For a judged call, the smallest whole count so far: a group past it goes on only for the
  // judgement.
  [[gnu::always_inline]] inline i64 least() const { return least_; }
  [[gnu::always_inline]] inline bool judged() const { return judged_; }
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

  // Offset (x, y) is bit x + kReach of row y + kReach, set once it is counted; the margin of
  // kReach around the offsets is set from the start: no offset lies there.
  using Row = std::uint64_t;
  static_assert(kOffsets + 2 * kReach <= 64);
  static constexpr Row kMargin = ~(((Row{1} << kOffsets) - 1) << kReach);

  // Bit a of nearTo(ex, ey): offset a of the kSide x kSide square around an offset (a % kSide
  // - kReach, a / kSide - kReach from it) is near the offset (ex, ey) from it.
  static std::uint32_t nearTo(i64 ex, i64 ey);
  // Keeps the counts below value_ and the one that set it, in increasing order; those below
  // are all near one offset, so they are few.
  [[gnu::noinline]] void insert(i64 count, i64 x, i64 y);
  [[gnu::noinline]] void update();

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

// The calling thread's working memory for RowBound, `count` values; nullptr when it cannot
// be had. Out of line, so that the library code it takes is built without the POPCNT
// path's flags.
std::int32_t* rowBoundScratch(std::size_t count);

namespace {

// A lower bound on the mismatches of rows i .. of every offset, for i a multiple of
// kCheckRows: a block of rows differs from the search rows it meets in at least as many
// bits as their counts of ones differ. Where the masks' density varies from block to block
// (raw images), it gives up on most far offsets before or soon after their first rows; where
// it does not (gradient masks), it helps little, and a thread that found it of no use in a
// call skips it in the next 1, 3, 7 or 15 calls. What it gives up on may then differ from
// call to call, never a count that matters: an offset given up on still counts more than
// the bound of the match.
// Built into the POPCNT path only (its counts of ones are POPCNTs); unnamed, so that each
// file using it has its own.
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
    rest_ = rowBoundScratch(static_cast<std::size_t>((blocks_ + 1) * kOffsets + rows + kOffsets));
    if (!rest_) return false;
    std::int32_t* prefix = rest_ + (blocks_ + 1) * kOffsets;
    std::fill(rest_, prefix, 0);
    for (i64 r = 0; r < columnCount + extraCount; ++r) {
      const Run run = runAt(columns, columnCount, extra, r);
      std::int32_t sum = 0;
      prefix[0] = 0;
      for (i64 q = 0; q < run.rows + kOffsets - 1; ++q) prefix[q + 1] = sum += __builtin_popcountll(run.s[q]);
      for (i64 b = 0; b * kCheckRows < run.rows; ++b) {
        const i64 first = b * kCheckRows, end = std::min(run.rows, first + kCheckRows);
        std::int32_t ones = 0;
        for (i64 i = first; i < end; ++i) ones += __builtin_popcountll(run.t[i]);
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
  i64 blocks_ = 0;
  std::int32_t* rest_ = nullptr;  // (blocks_ + 1) x kOffsets: the bound from block b on, for each offset
};

}  // namespace
}  // namespace vantrel::matching
