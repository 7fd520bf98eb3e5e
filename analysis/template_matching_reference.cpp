/*
 * Thresholds a window of the source plane and the surrounding area of the target plane into masks
 * of 0 and 1, then tries each shift from -R to R - 1 on both axes and keeps the one where the
 * masks agree at the most pixels. Source pixels outside their plane drop out of the comparison,
 * while target positions outside theirs count as 0. The gradient form only replaces both images by
 * their gradient planes and hands them to the plain form, so scoring, tie-breaking and logging
 * exist once. Both return nothing when a buffer cannot be allocated.
 */
#include "analysis/template_matching_reference.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "analysis/gradient_kernels.h"
#include "host/numbers.h"

namespace vantrel {
namespace {

using i64 = std::int64_t;
constexpr i64 R = searchMargin;

// A plane with either side zero or negative counts as 0 by 0, which keeps the loops and inside()
// away from its data.
i64 planeWidth(PlaneView p) { return p.width > 0 && p.height > 0 ? p.width : 0; }
i64 planeHeight(PlaneView p) { return p.width > 0 && p.height > 0 ? p.height : 0; }

bool inside(PlaneView p, i64 column, i64 row) {
  return column >= 0 && row >= 0 && column < planeWidth(p) && row < planeHeight(p);
}

float pixel(PlaneView p, i64 column, i64 row) { return p.data[row * static_cast<i64>(p.width) + column]; }

// Mean of the plane's pixels in [left, right) x [top, bottom), row by row; none gives nothing.
std::optional<float> meanInside(PlaneView p, i64 left, i64 top, i64 right, i64 bottom) {
  const i64 c0 = std::max<i64>(left, 0), c1 = std::min(right, planeWidth(p));
  const i64 r0 = std::max<i64>(top, 0), r1 = std::min(bottom, planeHeight(p));
  if (c0 >= c1 || r0 >= r1) return std::nullopt;
  // Added one by one in row order: floats summed in another order can round to a different mean
  // and so move the threshold.
  float sum = 0.0f;
  for (i64 r = r0; r < r1; ++r)
    for (i64 c = c0; c < c1; ++c) sum = pixel(p, c, r) + sum;
  return sum / static_cast<float>(saturateToInt32((c1 - c0) * (r1 - r0)));
}

}  // namespace

std::optional<MatchResult> calculateMotionOffsetReference(const intRect& rect, PlaneView source, PlaneView target,
                                                          bool automaticThreshold, float manualThreshold, LogSink& log,
                                                          MatchScores* details) {
  // Widened to 64 bits before the margin is applied, so a rect near the int32 limits cannot
  // overflow. x = 100 and width = 50 give columns 100 - R up to, but not including, 150 + R.
  const i64 tx = i64{rect.x} - R, ty = i64{rect.y} - R;
  const i64 tw0 = i64{rect.width} + 2 * R, th0 = i64{rect.height} + 2 * R;
  const bool emptyWindow = tw0 <= 0 || th0 <= 0;
  const i64 tw = emptyWindow ? 0 : tw0, th = emptyWindow ? 0 : th0;

  // The template pixels that take part: the window inside the source plane.
  const i64 c0 = std::max<i64>(tx, 0), c1 = std::min(tx + tw, planeWidth(source));
  const i64 r0 = std::max<i64>(ty, 0), r1 = std::min(ty + th, planeHeight(source));
  const i64 pw = c0 < c1 ? c1 - c0 : 0, ph = r0 < r1 ? r1 - r0 : 0;
  const bool any = pw > 0 && ph > 0;
  // Search mask column m, row q stands for the target pixel (c0 - R + m, r0 - R + q).
  const i64 sw = any ? pw + 2 * R - 1 : 0, sh = any ? ph + 2 * R - 1 : 0;

  // The largest column read below is R + (R - 1) + (pw - 1) = pw + 2R - 2, hence a search mask 2R
  // - 1 wider than the template, and likewise in height.
  std::vector<std::uint8_t> templateMask, searchMask;
  try {
    templateMask.resize(static_cast<std::size_t>(pw * ph));
    searchMask.resize(static_cast<std::size_t>(sw * sh));
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }

  float sourceThreshold = manualThreshold;
  // This mean covers exactly the template's pixels, so the fallback 0 arises only when there are
  // none, and then reaches nothing but the log.
  if (automaticThreshold) sourceThreshold = meanInside(source, tx, ty, tx + tw, ty + th).value_or(0.0f);
  logMatchThreshold(log, sourceThreshold);

  for (i64 i = 0; i < ph; ++i)
    for (i64 j = 0; j < pw; ++j) templateMask[i * pw + j] = pixel(source, c0 + j, r0 + i) > sourceThreshold ? 1 : 0;

  // Without overlap between window and target, infinity leaves the whole search mask 0, since no
  // pixel exceeds it.
  float targetThreshold = manualThreshold;
  if (automaticThreshold)
    targetThreshold = meanInside(target, tx, ty, tx + tw, ty + th).value_or(std::numeric_limits<float>::infinity());

  for (i64 q = 0; q < sh; ++q) {
    for (i64 m = 0; m < sw; ++m) {
      const i64 column = c0 - R + m, row = r0 - R + q;
      searchMask[q * sw + m] = inside(target, column, row) && pixel(target, column, row) > targetThreshold ? 1 : 0;
    }
  }

  i64 bestScore = 0;
  std::int32_t bestDx = 0, bestDy = 0;
  std::vector<i64> table;
  for (std::int32_t dy = -R; dy < R; ++dy) {
    for (std::int32_t dx = -R; dx < R; ++dx) {
      i64 score = 0;
      // Two zeros agree as much as two ones. Search column R + dx + j is target column c0 + dx +
      // j.
      for (i64 i = 0; i < ph; ++i)
        for (i64 j = 0; j < pw; ++j)
          if (templateMask[i * pw + j] == searchMask[(R + dy + i) * sw + (R + dx + j)]) ++score;
      if (details && any) table.push_back(score);
      // On equal scores the shift nearer to zero by |dx| + |dy| wins; if that ties too, the first
      // one scanned stays, so (1, -2) is kept over (-2, 1). With no template pixels the result
      // remains (0, 0) with score 0.
      if (score > bestScore ||
          (score == bestScore && std::abs(dx) + std::abs(dy) < std::abs(bestDx) + std::abs(bestDy))) {
        bestScore = score;
        bestDx = dx;
        bestDy = dy;
      }
    }
  }

  const MatchResult result{bestDx, bestDy, saturateToInt32(bestScore), saturateToInt32(pw * ph)};
  logMatchResult(log, result);
  if (details) {
    const auto ones = [](const std::vector<std::uint8_t>& mask) {
      return static_cast<i64>(std::count(mask.begin(), mask.end(), std::uint8_t{1}));
    };
    *details = {std::move(table), ones(templateMask), ones(searchMask), sw * sh};
  }
  return result;
}

std::optional<MatchResult> calculateMotionOffsetOnGradientsReference(const intRect& rect, PlaneView sourceImage,
                                                                     PlaneView targetImage, bool automaticThreshold,
                                                                     float manualThreshold, LogSink& log,
                                                                     MatchScores* details) {
  std::vector<float> sourceGradient, targetGradient;
  try {
    sourceGradient.assign(static_cast<std::size_t>(planeWidth(sourceImage) * planeHeight(sourceImage)), 0.0f);
    targetGradient.assign(static_cast<std::size_t>(planeWidth(targetImage) * planeHeight(targetImage)), 0.0f);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  } catch (const std::length_error&) {
    return std::nullopt;
  }
  // An empty plane is skipped here and matched as 0 by 0 below.
  if (!sourceGradient.empty())
    applySobelOperatorOnReference(sourceImage.data, sourceGradient.data(), sourceImage.height, sourceImage.width);
  if (!targetGradient.empty())
    applySobelOperatorOnReference(targetImage.data, targetGradient.data(), targetImage.height, targetImage.width);
  return calculateMotionOffsetReference(rect, {sourceGradient.data(), sourceImage.width, sourceImage.height},
                                        {targetGradient.data(), targetImage.width, targetImage.height},
                                        automaticThreshold, manualThreshold, log, details);
}

}  // namespace vantrel
