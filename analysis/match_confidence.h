#pragma once

// How far a motion-corrected step's match can be trusted, judged from every offset's score.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analysis/copy_judgement.h"
#include "host/match_observer.h"
#include "host/match_quality.h"

namespace vantrel {

/// The figures the judgement rests on.
struct MatchEvidence {
  double templateFill = 0.0;     // share of template-mask pixels above the threshold
  double searchFill = 0.0;       // the same for the search mask
  std::int64_t runnerUpGap = 0;  // best score less the best of the offsets more than 2 px from it
  /// runnerUpGap / sqrt(mismatches at the best + 1): how far the best stands out from any
  /// rival that would put the copy more than 2 px off, in units of the scores' own noise.
  double peakMargin = 0.0;
  bool atSearchLimit = false;  // the best offset lies on the border of the search
};

/// Below this peak margin a match is doubtful ("no distinct peak").
inline constexpr double kDoubtfulPeakMargin = 1.0;

/// The best score, at least 0, of the offsets farther than kRivalDistanceSquared from
/// (dx, dy) in a 40 x 40 table (0 for a table of another size).
std::int64_t bestRivalScore(std::span<const std::int64_t> scores, std::int32_t dx, std::int32_t dy);

/// The evidence of one step; all 0 when no template pixel took part.
MatchEvidence matchEvidence(const MatchStep& step);

/// The step's quality: its offset, score and ratio, a confidence from 0 to 1 and the
/// doubtful flag with its reason ("no pixel compared", "flat window", "no distinct peak",
/// "at the search limit").
MatchQuality assessMatch(const MatchStep& step);

/// The copy's window matched back into the prime ROI's image, as a step of the other way
/// would match it: it returns when its best offset lies within 1 px of the prime ROI's place
/// (the chain's offset undone), on a window that is not flat and not at the search limit.
/// A second pass from the far end of the chain, through none of its steps.
struct ReturnMatch {
  bool returned = false;
  std::int32_t dx = 0, dy = 0;  // the best offset back
  double peakMargin = 0.0;
};

/// Matches the window of `copyRect` on `copyImage` into `primeImage` (raw pixels or their
/// gradient magnitudes, each window thresholded at its mean) and says whether it lands on
/// the prime ROI, (chainDx, chainDy) away.
ReturnMatch returnMatch(PlaneView copyImage, PlaneView primeImage, const intRect& copyRect, std::int32_t chainDx,
                        std::int32_t chainDy, bool gradient);

/// What the judgement keeps from one copy of a chain to the next: the prime ROI's windows,
/// raw or gradient at the mean, raw at the median, and smoothed.
struct ChainWindows {
  std::optional<PrimeWindow> prime, primeAtMedian;
  std::optional<SmoothedPrime> smoothed;
};

/// Which second looks are taken: only those whose answer can change the judgement, or every
/// one the rules name (the plain way, for tests to hold the first to).
enum class SecondLooks { whereTheyCount, all };

/// The judgement of the copy a step made (judgeCopy): its step's, that of the copy it was
/// made from, and its agreement with the prime ROI's picture. A second look (SecondLook)
/// only where the first leaves the copy doubtful for a reason evidence can lift (the match
/// back, returnMatch, and the smoothed pictures, smoothedAgreement) or, for a trusted copy,
/// where the prime ROI's picture leans away from it (the smoothed pictures again).
/// `anchor`, when given, receives the agreement with the prime ROI's picture (none for a
/// chain's first step, whose match compared with that picture already). `chain`, when
/// given, keeps the prime ROI's windows from one step of a chain to the next.
MatchQuality assessCopy(const MatchStep& step, const ROI& copy, std::optional<AnchorAgreement>* anchor = nullptr,
                        ChainWindows* chain = nullptr, SecondLooks looks = SecondLooks::whereTheyCount);

/// A listener that puts each copy's quality on it and keeps the list of steps.
class MatchQualityRecorder : public MatchObserver {
 public:
  explicit MatchQualityRecorder(SecondLooks looks = SecondLooks::whereTheyCount) : looks_(looks) {}
  struct Step {
    std::int32_t fromImage = 0;
    std::int32_t toImage = 0;
    MatchQuality quality;  // the copy's, with its step's
    std::optional<AnchorAgreement> anchor;
  };
  void stepMatched(const MatchStep& step, ROI& copy) override;
  /// The steps in the order they ran.
  const std::vector<Step>& steps() const { return steps_; }

 private:
  std::vector<Step> steps_;
  // The prime ROI's window of the chain under way, and its latest copy: a step from
  // another ROI starts another chain (the planes may have changed since).
  ChainWindows chain_;
  const ROI* lastCopy_ = nullptr;
  SecondLooks looks_;
};

}  // namespace vantrel
