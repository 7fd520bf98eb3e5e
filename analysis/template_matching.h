#pragma once

#include <cstdint>
#include <optional>

#include "analysis/int_rect.h"
#include "analysis/match_scores.h"
#include "host/log_sink.h"

namespace vantrel {

/// Widens the ROI's rectangle into the template window and bounds the offsets tried
/// (-searchMargin to searchMargin - 1 on each axis).
inline constexpr std::int32_t searchMargin = 20;

/// The best offset of the source content in the target plane, its correlation score and
/// the number of template pixels compared at every offset.
struct MatchResult {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::int32_t score = 0;
  std::int32_t pixelCount = 0;
  friend bool operator==(const MatchResult&, const MatchResult&) = default;
};

/// A read-only pixel plane: width x height floats, row-major with row stride width.
/// A plane with a width or height below 1 holds no pixel.
struct PlaneView {
  const float* data = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

/// Binary template matching of the window around `rect` (widened by searchMargin) from
/// `source` into `target`, over the offsets -20..19 on each axis. Appends four lines to
/// `log`: the source threshold, the correlation score, the offset vector and an empty line.
/// Near an edge, template pixels outside the source plane take no part (neither in the
/// automatic threshold nor in the score), and target pixels outside the target plane
/// count as below the threshold. With no template pixel taking part the result is (0, 0)
/// with score 0 and count 0, and the automatic source threshold is logged as 0. The
/// automatic target threshold averages the template window's pixels inside the target
/// plane; with none, it is +inf, so that every search-mask bit is 0.
/// A rectangle with a negative width or height gives an empty template.
/// Gives std::nullopt, having logged nothing, when the working memory cannot be had.
/// `details`, when given, receives every offset's score and the masks' fill.
/// Limits: a plane holds at most INT32_MAX pixels; counts beyond saturate.
std::optional<MatchResult> calculateMotionOffset(const intRect& rect, PlaneView source, PlaneView target,
                                                 bool automaticThreshold, float manualThreshold, LogSink& log,
                                                 MatchScores* details = nullptr);

/// The matching's first log line, "threshold: %f\n".
void logMatchThreshold(LogSink& log, float threshold);
/// Its last three: "Correlation score is: %d/%d = %f\n" (the ratio 0 when nothing was
/// compared), "Corresponding offset vector: (%d, %d)\n" and "\n".
void logMatchResult(LogSink& log, const MatchResult& result);

/// The matching on the Sobel gradient magnitudes of the two images: the same result and
/// log as zero-filled gradient planes of each image's own size filtered whole by
/// applySobelOperatorOn and then matched, but filtering only the pixels the matching reads.
/// Gives std::nullopt, having logged nothing, when the working memory cannot be had.
std::optional<MatchResult> calculateMotionOffsetOnGradients(const intRect& rect, PlaneView sourceImage,
                                                            PlaneView targetImage, bool automaticThreshold,
                                                            float manualThreshold, LogSink& log,
                                                            MatchScores* details = nullptr);

}  // namespace vantrel
