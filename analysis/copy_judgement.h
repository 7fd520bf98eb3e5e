#pragma once

// The judgement of a motion-corrected copy, not only of its step: each copy is made from
// the one before, so a wrong step spoils the rest of its chain, and steps each right to a
// pixel can add up to a drift. The copy is compared with the prime ROI's own picture too.

#include <cstdint>
#include <optional>

#include "analysis/int_rect.h"
#include "analysis/template_matching.h"
#include "host/match_observer.h"
#include "host/match_quality.h"

namespace vantrel {

/// How far from the chain's place the prime ROI's picture is looked for in the copy's image.
inline constexpr std::int32_t kAnchorReach = 3;

/// The prime ROI's window (its rectangle widened by searchMargin, on its own image)
/// compared with the copy's image at the chain's place and at every offset up to
/// kAnchorReach px around it, thresholded as the matching does (each window at its mean).
struct AnchorAgreement {
  std::int64_t compared = 0;  // window pixels inside the prime ROI's image
  std::int64_t near = 0;      // best score within 1 px of the chain's place
  std::int64_t away = 0;      // best score 2 to kAnchorReach px from it
  double margin = 0.0;        // (near - away) / sqrt(compared - near + 1), as a match's peak margin
  double ratio = 0.0;         // near / compared
};

/// The agreement of `anchor` around `anchorRect` with `target` moved by (dx, dy); raw
/// pixels or their Sobel gradient magnitudes. Nothing compared (all 0) when the window
/// lies wholly outside the anchor plane.
AnchorAgreement anchorAgreement(PlaneView anchor, PlaneView target, const intRect& anchorRect, std::int32_t dx,
                                std::int32_t dy, bool gradient);

/// Below this (negative) margin the prime ROI's picture lies clearly elsewhere than the copy.
inline constexpr double kDriftMargin = -1.0;

/// The copy's judgement from its step's (`step`, as assessMatch gives it), the judgement of
/// the copy it was made from (none for the prime ROI or an ROI placed by hand), the copy's
/// centroid on an image of `width` x `height`, and the agreement with the prime ROI.
/// Reasons, first that holds: "outside the image", the step's own, "made from a doubtful
/// copy", "drifted from the prime ROI".
MatchQuality judgeCopy(MatchQuality step, const std::optional<MatchQuality>& source, Point2D centroid,
                       std::int32_t width, std::int32_t height, const std::optional<AnchorAgreement>& anchor);

}  // namespace vantrel
