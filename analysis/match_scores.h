#pragma once

#include <cstdint>
#include <vector>

namespace vantrel {

/// Offsets farther than this from the best one (squared distance, in px) are its rivals: one
/// of them would put the copy more than 2 px off. The judgement of a match reads the best
/// score among them.
inline constexpr std::int64_t kRivalDistanceSquared = 4;

/// What the matching computes besides its result, for a host that judges the match:
/// the scores that judgement reads and how full the masks are.
struct MatchScores {
  /// Score of each offset: row dy + searchMargin, column dx + searchMargin (40 x 40);
  /// empty when no template pixel took part. An offset that matters neither to the result
  /// nor to the judgement may hold a negative value instead of its score: its score is
  /// below the best score of the best offset's rivals.
  std::vector<std::int64_t> scores;
  std::int64_t templateOnes = 0;  // template-mask pixels above the source threshold
  std::int64_t searchOnes = 0;    // search-mask pixels above the target threshold
  std::int64_t searchPixels = 0;  // search-mask pixels, those outside the target included
  friend bool operator==(const MatchScores&, const MatchScores&) = default;
};

}  // namespace vantrel
