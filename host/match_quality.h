#pragma once

#include <cstdint>
#include <string>

namespace vantrel {

/// How far a motion-corrected copy can be trusted: the copy's judgement (its whole chain
/// from the prime ROI) and its own step's; kept on the copy.
struct MatchQuality {
  std::int32_t dx = 0;  // the step's offset
  std::int32_t dy = 0;
  std::int32_t score = 0;       // the best offset's score
  std::int32_t pixelCount = 0;  // template pixels compared
  double scoreRatio = 0.0;      // score / pixelCount, 0 when nothing was compared
  double confidence = 0.0;      // the copy's: 0 (no evidence for its place) to 1
  bool doubtful = false;        // the copy's
  std::string reason;           // why the copy is doubtful ("made from a doubtful copy", ...); empty when it is not
  double stepConfidence = 0.0;  // the step's alone, from its match's peak
  bool stepDoubtful = false;
  std::string stepReason;        // why the step's match is doubtful ("flat window", ...)
  std::int32_t primeImage = -1;  // image of the prime ROI its chain started from
  std::int32_t chainSteps = 1;   // steps from the prime ROI to this copy
  std::int32_t chainDx = 0;      // offset from the prime ROI: the chain's steps added up
  std::int32_t chainDy = 0;
  std::int32_t doubtfulFrom = -1;  // image of the first doubtful copy of the chain; -1 when none
  friend bool operator==(const MatchQuality&, const MatchQuality&) = default;
};

}  // namespace vantrel
