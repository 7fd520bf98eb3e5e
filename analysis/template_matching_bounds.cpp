// The bounds' slow parts: where the judged bound is made anew from the counts found, and
// RowBound's memory. Built for every path (no instruction-set flags).

#include "analysis/template_matching_bounds.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iterator>
#include <vector>

namespace vantrel::matching {

Bound::Bound(GiveUp mode) : judged_(mode == GiveUp::unjudged) {
  if (!judged_) return;
  for (Row& row : counted_) row = kMargin;
  for (i64 r = 0; r < kReach; ++r) counted_[r] = counted_[kOffsets + kReach + r] = ~Row{0};
}

std::uint32_t Bound::nearTo(i64 ex, i64 ey) {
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
  if (ex < -2 * kReach || ex > 2 * kReach || ey < -2 * kReach || ey > 2 * kReach) return 0;
  return kNearTo[static_cast<std::size_t>((ey + 2 * kReach) * (4 * kReach + 1) + ex + 2 * kReach)];
}

void Bound::insert(i64 count, i64 x, i64 y) {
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

void Bound::update() {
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

std::int32_t* rowBoundScratch(std::size_t count) {
  static thread_local std::vector<std::int32_t> values;
  try {
    values.resize(count);
  } catch (const std::exception&) {
    return nullptr;
  }
  return values.data();
}

}  // namespace vantrel::matching
