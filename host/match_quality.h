#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

/// How far the match behind a motion-corrected copy can be trusted; kept on the copy.
struct MatchQuality {
  std::int32_t dx = 0;  // the step's offset
  std::int32_t dy = 0;
  std::int32_t score = 0;       // the best offset's score
  std::int32_t pixelCount = 0;  // template pixels compared
  double scoreRatio = 0.0;      // score / pixelCount, 0 when nothing was compared
  double confidence = 0.0;      // 0 (no evidence for the offset) to 1 (one clear peak)
  bool doubtful = false;
  std::string reason;  // why it is doubtful ("flat window", ...); empty when it is not
  friend bool operator==(const MatchQuality&, const MatchQuality&) = default;
};

}  // namespace vantrel
