#pragma once

// The straightforward forms of the matching, kept as test oracle and benchmark baseline.

#include <optional>

#include "analysis/template_matching.h"

namespace vantrel {

/// calculateMotionOffset done plainly: byte masks and four nested loops, with the same
/// edge rule, result and log.
std::optional<MatchResult> calculateMotionOffsetReference(const intRect& rect, PlaneView source, PlaneView target,
                                                          bool automaticThreshold, float manualThreshold, LogSink& log,
                                                          MatchScores* details = nullptr);

/// calculateMotionOffsetOnGradients done literally: two zero-filled gradient planes of
/// each image's own size, the plain applySobelOperatorOnReference over both whole planes,
/// then the reference matching on them.
std::optional<MatchResult> calculateMotionOffsetOnGradientsReference(const intRect& rect, PlaneView sourceImage,
                                                                     PlaneView targetImage, bool automaticThreshold,
                                                                     float manualThreshold, LogSink& log,
                                                                     MatchScores* details = nullptr);

}  // namespace vantrel
