#include "analysis/match_confidence.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

#include "analysis/match_scores.h"
#include "analysis/template_matching.h"
#include "analysis/template_matching_kernels.h"

namespace vantrel {

namespace {

constexpr std::int32_t R = searchMargin;
constexpr std::int32_t kSide = 2 * R;

// A mask nearly all 0 or all 1: every offset scores nearly alike.
bool flat(double fill) { return fill <= 0.01 || fill >= 0.99; }

// The largest of [begin, end) and `atLeast`, by four independent maxima: one chain of
// dependent compares costs a small ROI's judged step several per cent.
std::int64_t largestPortable(const std::int64_t* begin, const std::int64_t* end, std::int64_t atLeast) {
  std::int64_t m[4] = {atLeast, atLeast, atLeast, atLeast};
  for (; end - begin >= 4; begin += 4)
    for (int k = 0; k < 4; ++k) m[k] = std::max(m[k], begin[k]);
  for (; begin < end; ++begin) m[0] = std::max(m[0], *begin);
  return std::max(std::max(m[0], m[1]), std::max(m[2], m[3]));
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same, four values to a compare and four maxima at a time: a compare and a blend take
// a few cycles before the next one on the same maximum can start.
__attribute__((target("avx2"))) std::int64_t largestAvx2(const std::int64_t* begin, const std::int64_t* end,
                                                         std::int64_t atLeast) {
  __m256i m[4];
  for (__m256i& v : m) v = _mm256_set1_epi64x(atLeast);
  for (; end - begin >= 16; begin += 16)
    for (int k = 0; k < 4; ++k) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(begin + 4 * k));
      m[k] = _mm256_blendv_epi8(m[k], x, _mm256_cmpgt_epi64(x, m[k]));
    }
  for (; end - begin >= 4; begin += 4) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(begin));
    m[0] = _mm256_blendv_epi8(m[0], x, _mm256_cmpgt_epi64(x, m[0]));
  }
  for (int k = 1; k < 4; ++k) m[0] = _mm256_blendv_epi8(m[0], m[k], _mm256_cmpgt_epi64(m[k], m[0]));
  alignas(32) std::int64_t lanes[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), m[0]);
  std::int64_t largest = std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
  for (; begin < end; ++begin) largest = std::max(largest, *begin);
  return largest;
}
#endif

}  // namespace

std::int64_t bestRivalScore(std::span<const std::int64_t> scores, std::int32_t dx, std::int32_t dy) {
  // Offsets the matcher gave up on hold negative values, below the best rival: scores are
  // at least 0, so the maximum passes them by.
  std::int64_t away = 0;
  if (scores.size() != static_cast<std::size_t>(kSide * kSide)) return away;
  auto largest = largestPortable;
#if defined(__x86_64__) && defined(__GNUC__)
  if (kernelPath() == KernelPath::avx2) largest = largestAvx2;
#endif
  // The rivals fill the table but for a short near stretch of the rows around (dx, dy): a
  // few long runs, each from one stretch to the next.
  const std::int64_t* from = scores.data();
  const std::int64_t x = std::int64_t{dx} + R, y = std::int64_t{dy} + R;
  for (std::int64_t row = std::max<std::int64_t>(y - 2, 0); row < std::min<std::int64_t>(y + 3, kSide); ++row) {
    const std::int64_t* line = scores.data() + row * kSide;
    // Columns x - reach .. x + reach of this row are near (dx, dy); with a negative reach,
    // none is.
    std::int64_t reach = -1;
    while ((reach + 1) * (reach + 1) + (row - y) * (row - y) <= kRivalDistanceSquared) ++reach;
    const std::int64_t nearBegin = std::clamp<std::int64_t>(x - reach, 0, kSide);
    const std::int64_t nearEnd = std::clamp<std::int64_t>(x + reach + 1, nearBegin, kSide);
    away = largest(from, line + nearBegin, away);
    from = line + nearEnd;
  }
  return largest(from, scores.data() + scores.size(), away);
}

MatchEvidence matchEvidence(const MatchStep& step) {
  MatchEvidence e;
  if (step.pixelCount <= 0 || step.scores.size() != static_cast<std::size_t>(kSide * kSide)) return e;
  e.templateFill = static_cast<double>(step.templateOnes) / step.pixelCount;
  if (step.searchPixels > 0)
    e.searchFill = static_cast<double>(step.searchOnes) / static_cast<double>(step.searchPixels);
  e.atSearchLimit = step.dx == -R || step.dx == R - 1 || step.dy == -R || step.dy == R - 1;
  const std::int64_t away = bestRivalScore(step.scores, step.dx, step.dy);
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

namespace {

class NoLog : public LogSink {
 public:
  void appendPanel(std::string_view) override {}
};

// Reasons that evidence for the copy's place can lift.
bool liftable(const MatchQuality& q) {
  return q.reason == "no distinct peak" || q.reason == "made from a doubtful copy" ||
         q.reason == "unlike the prime ROI" || q.reason == "breaks from the motion before";
}

}  // namespace

ReturnMatch returnMatch(PlaneView copyImage, PlaneView primeImage, const intRect& copyRect, std::int32_t chainDx,
                        std::int32_t chainDy, bool gradient) {
  ReturnMatch back;
  NoLog log;
  MatchScores details;
  const auto found = gradient
                         ? calculateMotionOffsetOnGradients(copyRect, copyImage, primeImage, true, 0.0f, log, &details)
                         : calculateMotionOffset(copyRect, copyImage, primeImage, true, 0.0f, log, &details);
  if (!found) return back;
  MatchStep step;
  step.dx = found->dx, step.dy = found->dy, step.score = found->score, step.pixelCount = found->pixelCount;
  step.scores = details.scores;
  step.templateOnes = details.templateOnes, step.searchOnes = details.searchOnes;
  step.searchPixels = details.searchPixels;
  const MatchQuality q = assessMatch(step);
  back.dx = found->dx, back.dy = found->dy;
  back.peakMargin = matchEvidence(step).peakMargin;
  const bool usable = q.reason.empty() || q.reason == "no distinct peak";
  back.returned =
      usable && std::abs(std::int64_t{found->dx} + chainDx) <= 1 && std::abs(std::int64_t{found->dy} + chainDy) <= 1;
  return back;
}

MatchQuality assessCopy(const MatchStep& step, const ROI& copy, std::optional<AnchorAgreement>* agreement,
                        ChainWindows* chain, SecondLooks looks) {
  ChainWindows local;
  ChainWindows& windows = chain ? *chain : local;
  std::optional<MatchQuality> source;
  if (step.source) source = step.source->matchQuality();
  const auto& images = step.viewer ? step.viewer->pixList() : std::vector<ImagePtr>{};
  auto plane = [&](std::int32_t k) -> PlaneView {
    if (k < 0 || static_cast<std::size_t>(k) >= images.size() || !images[static_cast<std::size_t>(k)]) return {};
    const SeriesImage& image = *images[static_cast<std::size_t>(k)];
    return {image.fImage(), image.pwidth(), image.pheight()};
  };
  // The first step of a chain matched the prime ROI's own picture already.
  std::optional<AnchorAgreement> anchor, atMedian;
  if (source && source->primeImage >= 0) {
    const intRect primeRect{static_cast<std::int32_t>(std::int64_t{step.rectX} - source->chainDx),
                            static_cast<std::int32_t>(std::int64_t{step.rectY} - source->chainDy), step.rectWidth,
                            step.rectHeight};
    std::optional<PrimeWindow>& window = windows.prime;
    const PlaneView primePlane = plane(source->primeImage);
    if (!window || !window->madeFrom(primePlane, primeRect, step.gradient))
      window = primeWindow(primePlane, primeRect, step.gradient);
    anchor = anchorAgreement(*window, plane(step.toImage), source->chainDx + step.dx, source->chainDy + step.dy);
    // Gradient magnitudes change little as a lesion takes up contrast; raw pixels change
    // their window's mean, so they are compared at the median too.
    if (!step.gradient) {
      std::optional<PrimeWindow>& middle = windows.primeAtMedian;
      if (!middle || !middle->madeFrom(primePlane, primeRect, false, true))
        middle = primeWindow(primePlane, primeRect, false, true);
      atMedian = anchorAgreement(*middle, plane(step.toImage), source->chainDx + step.dx, source->chainDy + step.dy);
    }
  }
  const PlaneView target = plane(step.toImage);
  const MatchEvidence e = matchEvidence(step);
  const double chance = e.templateFill * e.searchFill + (1.0 - e.templateFill) * (1.0 - e.searchFill);
  const MatchQuality stepQuality = assessMatch(step);
  MatchQuality q =
      judgeCopy(stepQuality, chance, source, copy.centroid(), target.width, target.height, anchor, atMedian);
  q.primeImage = source ? source->primeImage : step.fromImage;
  // A second look only where the first leaves the copy in doubt, or sees the prime ROI's
  // picture lean away from it: a clear chain costs nothing more.
  const intRect copyRect{static_cast<std::int32_t>(std::int64_t{step.rectX} + step.dx),
                         static_cast<std::int32_t>(std::int64_t{step.rectY} + step.dy), step.rectWidth,
                         step.rectHeight};
  const intRect primeRect{static_cast<std::int32_t>(std::int64_t{copyRect.x} - q.chainDx),
                          static_cast<std::int32_t>(std::int64_t{copyRect.y} - q.chainDy), step.rectWidth,
                          step.rectHeight};
  const PlaneView primePlane = plane(q.primeImage);
  SecondLook second;
  if (q.doubtful && liftable(q)) {
    second.smoothedConfirms =
        smoothedAgreement(primePlane, target, primeRect, q.chainDx, q.chainDy, false, &windows.smoothed)
            .atMean.margin >= kSmoothedConfirmingMargin;
    // A copy made from a doubtful copy stays so whatever the match back finds, unless the
    // smoothed pictures lift that first (judgeCopy): the match back costs as much as a step.
    if (looks == SecondLooks::all || q.reason != "made from a doubtful copy" || second.smoothedConfirms)
      second.returned = returnMatch(target, primePlane, copyRect, q.chainDx, q.chainDy, step.gradient).returned;
  } else if (!q.doubtful && anchor && anchor->compared > 0 && anchor->margin < 0.0) {
    const SmoothedAgreement smoothed =
        smoothedAgreement(primePlane, target, primeRect, q.chainDx, q.chainDy, true, &windows.smoothed);
    second.smoothedElsewhere = smoothed.atMean.margin < kDriftMargin && smoothed.atMedian->margin < kDriftMargin;
  }
  if (second.returned || second.smoothedConfirms || second.smoothedElsewhere) {
    const std::int32_t primeImage = q.primeImage;
    q = judgeCopy(stepQuality, chance, source, copy.centroid(), target.width, target.height, anchor, atMedian, second);
    q.primeImage = primeImage;
  }
  if (q.doubtful && q.doubtfulFrom < 0) q.doubtfulFrom = step.toImage;
  if (agreement) *agreement = anchor;
  return q;
}

void MatchQualityRecorder::stepMatched(const MatchStep& step, ROI& copy) {
  if (step.source != lastCopy_) chain_ = {};
  lastCopy_ = &copy;
  std::optional<AnchorAgreement> anchor;
  MatchQuality quality = assessCopy(step, copy, &anchor, &chain_, looks_);
  copy.setMatchQuality(quality);
  steps_.push_back({step.fromImage, step.toImage, std::move(quality), anchor});
}

}  // namespace vantrel
