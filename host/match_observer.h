#pragma once

#include <cstdint>
#include <span>

#include "host/roi.h"
#include "host/viewer_controller.h"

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
  /// Where the step ran, for a host that judges the copy as well as the step: the viewer,
  /// the ROI copied (the prime ROI or the copy of the step before) and its rectangle on the
  /// pixel grid (x, y, width, height, as the matching took it).
  const ViewerController* viewer = nullptr;
  const ROI* source = nullptr;
  std::int32_t rectX = 0, rectY = 0, rectWidth = 0, rectHeight = 0;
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
