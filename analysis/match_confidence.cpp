#include "analysis/match_confidence.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "analysis/template_matching.h"

namespace vantrel {

namespace {

constexpr std::int32_t R = searchMargin;
constexpr std::int32_t kSide = 2 * R;
// A rival offset farther than this from the best (squared, in px) would put the copy
// more than 2 px off.
constexpr std::int32_t kNearSquared = 4;

// A mask nearly all 0 or all 1: every offset scores nearly alike.
bool flat(double fill) { return fill <= 0.01 || fill >= 0.99; }

}  // namespace

MatchEvidence matchEvidence(const MatchStep& step) {
  MatchEvidence e;
  if (step.pixelCount <= 0 || step.scores.size() != static_cast<std::size_t>(kSide * kSide)) return e;
  e.templateFill = static_cast<double>(step.templateOnes) / step.pixelCount;
  if (step.searchPixels > 0) e.searchFill = static_cast<double>(step.searchOnes) / static_cast<double>(step.searchPixels);
  e.atSearchLimit = step.dx == -R || step.dx == R - 1 || step.dy == -R || step.dy == R - 1;
  std::int64_t away = 0;
  for (std::int32_t row = 0; row < kSide; ++row) {
    const std::int64_t* line = step.scores.data() + static_cast<std::size_t>(row) * kSide;
    const std::int32_t ry = row - R - step.dy;
    if (ry * ry > kNearSquared) {
      for (std::int32_t col = 0; col < kSide; ++col) away = std::max(away, line[col]);
    } else {
      for (std::int32_t col = 0; col < kSide; ++col) {
        const std::int32_t rx = col - R - step.dx;
        if (rx * rx + ry * ry > kNearSquared) away = std::max(away, line[col]);
      }
    }
  }
  e.runnerUpGap = std::max<std::int64_t>(std::int64_t{step.score} - away, 0);
  const auto mismatches = static_cast<double>(std::int64_t{step.pixelCount} - step.score);
  e.peakMargin = static_cast<double>(e.runnerUpGap) / std::sqrt(std::max(mismatches, 0.0) + 1.0);
  return e;
}

MatchQuality assessMatch(const MatchStep& step) {
  MatchQuality q;
  q.dx = step.dx;
  q.dy = step.dy;
  q.score = step.score;
  q.pixelCount = step.pixelCount;
  q.scoreRatio = step.pixelCount > 0 ? static_cast<double>(step.score) / step.pixelCount : 0.0;
  const MatchEvidence e = matchEvidence(step);
  // Half way at twice the doubtful margin, 0.9 at 18 times it.
  q.confidence = e.peakMargin / (e.peakMargin + 2.0 * kDoubtfulPeakMargin);
  if (step.pixelCount <= 0 || step.scores.empty()) {
    q.reason = "no pixel compared";
  } else if (flat(e.templateFill) || flat(e.searchFill)) {
    q.reason = "flat window";
  } else if (e.peakMargin < kDoubtfulPeakMargin) {
    q.reason = "no distinct peak";
  } else if (e.atSearchLimit) {
    q.reason = "at the search limit";
  }
  q.doubtful = !q.reason.empty();
  return q;
}

void MatchQualityRecorder::stepMatched(const MatchStep& step, ROI& copy) {
  MatchQuality quality = assessMatch(step);
  copy.setMatchQuality(quality);
  steps_.push_back({step.fromImage, step.toImage, std::move(quality)});
}

}  // namespace vantrel
