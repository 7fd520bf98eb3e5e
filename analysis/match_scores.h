#pragma once

#include <cstdint>
#include <vector>

namespace vantrel {

/// What the matching computes besides its result, for a host that judges the match:
/// every offset's score and how full the masks are.
struct MatchScores {
  /// Score of each offset: row dy + searchMargin, column dx + searchMargin (40 x 40);
  /// empty when no template pixel took part.
  std::vector<std::int64_t> scores;
  std::int64_t templateOnes = 0;  // template-mask pixels above the source threshold
  std::int64_t searchOnes = 0;    // search-mask pixels above the target threshold
  std::int64_t searchPixels = 0;  // search-mask pixels, those outside the target included
  friend bool operator==(const MatchScores&, const MatchScores&) = default;
};

}  // namespace vantrel
