#pragma once

#include <cstdint>
#include <span>

#include "host/roi.h"

namespace vantrel {

/// What the matching of one motion-corrected step computed, offered to the host.
struct MatchStep {
  std::int32_t fromImage = 0;
  std::int32_t toImage = 0;
  bool gradient = false;  // matched on the Sobel gradient magnitudes
  std::int32_t dx = 0;    // the offset the copy was moved by
  std::int32_t dy = 0;
  std::int32_t score = 0;
  std::int32_t pixelCount = 0;
  /// Every offset's score: row dy + 20, column dx + 20 (40 x 40); empty when no template
  /// pixel took part. An offset that matters neither to the result nor to its judgement may
  /// hold a negative value instead (see MatchScores).
  std::span<const std::int64_t> scores;
  std::int64_t templateOnes = 0;  // template-mask pixels above the source threshold
  std::int64_t searchOnes = 0;    // search-mask pixels above the target threshold
  std::int64_t searchPixels = 0;
};

/// A host's listener for motion-corrected steps. It sees what the step computed; it can
/// neither change the step's result nor add to the log.
class MatchObserver {
 public:
  virtual ~MatchObserver() = default;
  /// Called once per motion-corrected step, after the copy is made, moved and named.
  virtual void stepMatched(const MatchStep& step, ROI& copy) = 0;
};

}  // namespace vantrel
